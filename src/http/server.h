#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "core/error.h"
#include "http/client_ip.h"
#include "http/router.h"

namespace tamri::http {

// Called once for every answered request, after the answer is sent: the route's path pattern
// (empty when no route matched), the method, the status and the time from arrival to answer.
using RequestObserver = std::function<void(std::string_view route, std::string_view method,
                                           int status, std::chrono::steady_clock::duration took)>;

// The slowest average rate at which a request body may arrive (after the read time-out's grace).
inline constexpr uint64_t kMinBodyBytesPerSecond = 8 << 10;

struct ServerOptions {
  std::string host;  // empty: all interfaces
  int port = 0;
  size_t io_threads = 1;
  size_t workers = 0;       // threads for short handlers; 0: a default from the number of cores
  size_t slow_workers = 0;  // threads for routes marked slow; 0: a default from the number of cores
  size_t queue_capacity = 4096;
  uint64_t max_body = 64ull << 20;  // bodies above this close the connection
  // Bytes of request bodies in flight (at least the largest route limit); a request whose body
  // finds no room is answered with status 503 without reading its body.
  uint64_t max_body_memory = 256ull << 20;
  // A connection that waits this long for its next request (none of its requests being read
  // or answered) is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // A request's head must arrive within this of its first byte, and its body within the same
  // plus one second per kMinBodyBytesPerSecond bytes; otherwise the connection is closed.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(20)};
  TrustedProxies trusted;
  bool access_log = true;
  RequestObserver observer;
};

// Starts listening in the background. Raises the process's open-file limit to its hard limit
// first, so that many idle connections do not starve the rest of the process of descriptors. A listener that cannot start ends the process
// ("failed to start server") unless `fatal_on_error` is false, in which case it is returned.
Result<void> StartServer(const ServerOptions& options, std::shared_ptr<const Router> router,
                         bool fatal_on_error = true);
// Stops accepting work, lets running requests finish (at most 5 seconds), then closes.
void StopServer();

}  // namespace tamri::http
