#pragma once

#include <memory>
#include <vector>

#include "clients/ci/build_trigger.h"
#include "clients/mq/subscriber.h"
#include "core/clock.h"
#include "core/service.h"
#include "platform/platform.h"

namespace tamri {

namespace registry_client {
class ClientFactory;
}

// The outside systems the services reach, handed to each service at construction (a service
// takes only the ones it uses). Start-up passes the process-wide clients; the test harness
// passes the same kinds of objects or in-process fakes.
struct ServiceDeps {
  Platform* secrets = nullptr;         // the secret store
  ci::BuildTrigger* ci = nullptr;      // the CI job trigger
  mq::Subscriber* messages = nullptr;  // the broker subscription
  // Makes registry clients (NewClient with its probes); none: registry operations fail.
  std::shared_ptr<registry_client::ClientFactory> registry_clients;
  const Clock* clock = &SystemTime();
};

// Every service, in registry order: the order of Init (and so of table migration), of Launch
// and of Stop. Start-up and the test harness both build their services from this list.
std::vector<std::shared_ptr<Service>> NewServices(const ServiceDeps& deps);

// Creates the services, initialises each (registering those whose Init succeeded) and launches
// them.
void StartServices(const ServiceDeps& deps);

}  // namespace tamri
