#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace tamri {

// The lifecycle every service follows: Init prepares (tables, caches, built-in rows) and starts
// nothing; Launch starts background work and may return at once; Stop ends it promptly.
// A service overrides only what it uses: most have no background work and keep the default
// Launch and Stop, which only write the service's "launching …" / "stopping …" line.
class Service {
 public:
  virtual ~Service() = default;
  // The type name in the registry's log lines ("RoleService").
  virtual std::string Name() const = 0;
  virtual Result<void> Init() = 0;
  virtual Result<void> Launch();
  virtual Result<void> Stop();

 protected:
  Service() = default;
  // `log`: the service's component logger; `noun`: its name in the lifecycle lines, as in
  // "launching role service".
  Service(Log log, std::string noun) : lifecycle_log_(std::move(log)), noun_(std::move(noun)) {}

 private:
  std::optional<Log> lifecycle_log_;
  std::string noun_;
};

// The ordered list of services whose Init succeeded.
class ServiceRegistry {
 public:
  ~ServiceRegistry();
  // Runs Init; registers the service only when it succeeded. Returns whether it did.
  bool addService(std::shared_ptr<Service> service);
  // Launches every registered service on its own thread and returns without waiting.
  void startServices();
  // Stops the services in registration order; the first failure ends the loop.
  Result<void> StopServices();
  std::vector<std::shared_ptr<Service>> services() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::jthread> launchers_;
};

ServiceRegistry& Registry();

// Requested once shutdown begins, before the HTTP server drains its requests: long work running
// inside a request (a software-source sync) watches it and gives up.
std::stop_token ShutdownToken();
void RequestShutdown();

}  // namespace tamri
