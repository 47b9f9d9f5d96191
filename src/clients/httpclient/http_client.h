#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tamri::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Identity tag of a transfer that ran past its time limit (whole-request, connect or stall);
// test with Error::Has(kTimeoutTag).
inline constexpr std::string_view kTimeoutTag = "httpclient.timeout";

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // HTTP Basic credentials (user, password).
  std::optional<std::pair<std::string, std::string>> basic_auth;
  bool verify_tls = true;
  // PEM file of the certificate authorities to verify the server with, instead of the system
  // store (for example a cluster's own CA). When empty, the bundle named by the environment
  // variable SSL_CERT_FILE is used if it is set, else the system store.
  std::string ca_file;
  // Refuse TLS versions below 1.2.
  bool min_tls12 = false;
  // Whole-request limit; zero means none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // Abort when fewer than `low_speed_bytes` per second arrive for `low_speed_time`.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Take proxies from the standard environment variables (http_proxy, no_proxy, ...).
  bool use_env_proxy = true;
  // Follow up to this many redirects (http and https targets only); zero answers a redirect as is.
  long max_redirects = 0;
  // Receive the body in pieces instead of in Response::body; return false to abort.
  std::function<bool(std::string_view)> on_body;
  // Called once, before the first piece of the body, with the final response's status and
  // headers (its body still empty); return false to abort. Not called for an empty body.
  std::function<bool(const Response&)> on_headers;
  // Receive buffer of the transfer in bytes (libcurl's default when zero).
  long buffer_size = 0;
  // Speak HTTP/1.1 even where the server offers HTTP/2 (cheaper for one large download per
  // connection).
  bool http1_only = false;
  // Abort when the body grows past this many bytes; zero means no limit.
  long long max_body_bytes = 0;
  // A stop request aborts the transfer promptly.
  std::stop_token stop;
};

struct Response {
  long status = 0;
  // The status line without the protocol, for example "404 Not Found".
  std::string status_text;
  Headers headers;
  std::string body;
  // First header with the name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

// A libcurl client. One instance may be used from many threads; connections (and, when asked,
// cookies) are shared between its requests and reused.
class Client {
 public:
  struct Options {
    // Keep cookies set by the server and send them back on later requests.
    bool cookie_jar = false;
    // Called with "host:port" for every new TCP connection.
    std::function<void(const std::string&)> on_new_connection;
    // Upper bound of pooled connections kept open.
    long max_connections = 100;
    // Idle pooled connections older than this are closed.
    std::chrono::seconds max_idle{90};
  };
  Client();
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Transport failures (connection refused, time-out, TLS) are errors; any HTTP status is a
  // response.
  Result<Response> Do(const Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// key=value&... with keys sorted and values query-escaped (QueryEscape of core/strings.h).
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace tamri::httpclient
