// Answers that serve a stored file: byte ranges and conditional requests (RFC 9110), the body
// left to the server to stream from the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace tamri::http {

// The strong validator of a file: its size and modification time.
std::string FileETag(uint64_t size, std::chrono::system_clock::time_point modified);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), and back (false when it does not parse).
std::string HttpDate(std::chrono::system_clock::time_point t);
bool ParseHttpDate(std::string_view text, std::chrono::system_clock::time_point* out);

// One byte range of a Range header against a file of `size` bytes.
struct ByteRange {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  uint64_t offset = 0;
  uint64_t length = 0;
};
// "bytes=a-b", "bytes=a-" or "bytes=-n". A header that is absent, does not parse or asks for
// several ranges gives the whole file; a single range that starts past the end (or a zero
// suffix) is unsatisfiable; a range reaching past the end is cut at it.
ByteRange ParseRange(std::string_view header, uint64_t size);

// The answer to a GET of the file `path` (`size` bytes, modified at `modified`):
//   412 when If-Match or If-Unmodified-Since fail, 304 when If-None-Match or If-Modified-Since
//   show that the client has it, 416 (Content-Range: bytes */size) for an unsatisfiable range,
//   206 with Content-Range for one satisfiable range (when If-Range, if sent, still matches),
//   else 200 with the whole file.
// Every answer carries Accept-Ranges, ETag and Last-Modified. `on_end` runs exactly once: at
// once (true) when the answer carries no file, otherwise when the server has finished sending
// it (see FileBody).
Response FileResponse(const Request& req, const std::string& path, uint64_t size,
                      std::chrono::system_clock::time_point modified,
                      std::function<void(bool complete)> on_end);

}  // namespace tamri::http
