#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "http/client_ip.h"
#include "http/router.h"

namespace tamri::http {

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
};

// Starts listening in the background. A listener that cannot start ends the process
// ("failed to start server") unless `fatal_on_error` is false, in which case it is returned.
Result<void> StartServer(const ServerOptions& options, std::shared_ptr<const Router> router,
                         bool fatal_on_error = true);
// Stops accepting work, lets running requests finish (at most 5 seconds), then closes.
void StopServer();

}  // namespace tamri::http
