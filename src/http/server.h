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
  TrustedProxies trusted;
  bool access_log = true;
  RequestObserver observer;
};

// Starts listening in the background. A listener that cannot start ends the process
// ("failed to start server") unless `fatal_on_error` is false, in which case it is returned.
Result<void> StartServer(const ServerOptions& options, std::shared_ptr<const Router> router,
                         bool fatal_on_error = true);
// Stops accepting work, lets running requests finish (at most 5 seconds), then closes.
void StopServer();

}  // namespace tamri::http
