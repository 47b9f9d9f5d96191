#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/request.h"

namespace tamri::http {

// Bounds for reading a multipart/form-data body that is already in memory (the route's body
// limit bounds the whole body; these bound the work done on it).
struct MultipartLimits {
  size_t max_parts = 100;
  size_t max_header_bytes = 16 << 10;  // per part
};

// One part of a form. `data` points into the request body, which must outlive it.
struct MultipartPart {
  std::string name;
  std::string filename;       // base name only; empty for plain fields
  bool has_filename = false;  // a non-empty file name was sent
  Headers headers;            // names lower-cased
  std::string_view data;
};

struct MultipartForm {
  std::vector<MultipartPart> parts;
  // The first part with the name that carries a file name, or nullptr.
  const MultipartPart* File(std::string_view name) const;
  // The first part with the name, or nullptr.
  const MultipartPart* Field(std::string_view name) const;
};

// The boundary of a "multipart/form-data; boundary=..." content type.
Result<std::string> MultipartBoundary(std::string_view content_type);

// Parses the body of `req` as multipart/form-data. Failures are ErrorKind::Invalid with the
// message a form reader gives (not multipart, no boundary, malformed or truncated body, too
// many parts).
Result<MultipartForm> ParseMultipartForm(const Request& req, const MultipartLimits& limits = {});
// The parts point into the body, so a temporary request would leave them dangling.
Result<MultipartForm> ParseMultipartForm(const Request&& req,
                                         const MultipartLimits& limits = {}) = delete;
Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary,
                                     const MultipartLimits& limits = {});

// The uploaded file of form field `field`: "http: no such file" when the form has none.
Result<MultipartPart> FormFile(const Request& req, std::string_view field,
                               const MultipartLimits& limits = {});
Result<MultipartPart> FormFile(const Request&& req, std::string_view field,
                               const MultipartLimits& limits = {}) = delete;

}  // namespace tamri::http
