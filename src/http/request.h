#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamri::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP request as handlers see it: plain data, testable without a socket.
struct Request {
  std::string method;
  std::string path;       // decoded, without the query
  std::string raw_query;  // as sent
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;        // names lower-cased
  std::string body;
  // Set when the body was refused unread: the size the client announced, above the route's limit.
  std::optional<uint64_t> unread_body_size;
  std::string peer_ip;    // the socket's peer address
  std::string client_ip;  // peer, or the forwarded client when the peer is a trusted proxy
  std::map<std::string, std::any> context;
  // Headers that middleware adds to whatever answer the request finally gets (Set-Cookie).
  Headers response_headers;
  // Run once the request has its answer (also after a failure): releases per-request state.
  std::vector<std::function<void()>> on_done;

  std::optional<std::string> Query(std::string_view name) const;
  std::vector<std::string> QueryAll(std::string_view name) const;
  // First header with the name (any case), or empty.
  std::string Header(std::string_view name) const;
  std::optional<std::string> Cookie(std::string_view name) const;
};

// A response body the server sends straight from a file (sendfile), never holding it in memory.
struct FileBody {
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;  // the Content-Length of the answer
  // Run once when the transfer ends: true after the last byte was written, false when the
  // client went away, the file could not be opened or the answer was never sent.
  std::function<void(bool complete)> on_end;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  Headers headers;  // extra headers; Set-Cookie may repeat
  std::string body;
  // When set, the body is this file range instead of `body`.
  std::optional<FileBody> file;
};

using Handler = std::function<Response(Request&)>;
// A middleware either lets the request pass (nullopt) or answers it.
using Middleware = std::function<std::optional<Response>(Request&)>;

// Decodes "a=1&b=x%20y" into pairs ('+' is a blank).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// The Set-Cookie value of a session-style cookie: path "/", no domain, SameSite Strict.
// A negative max age deletes the cookie (Max-Age=0).
std::string SetCookieValue(const std::string& name, const std::string& value, int max_age,
                           bool secure, bool http_only);

}  // namespace tamri::http
