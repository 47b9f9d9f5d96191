#pragma once

#include <string>

#include "clients/mq/consumer.h"
#include "clients/mq/message.h"
#include "clients/mq/subscriber.h"
#include "core/config.h"
#include "core/error.h"

// The process-wide message-queue consumer that carries the CI job's reports.
namespace tamri::mq {

// Checks the name servers and both topic names.
Result<void> validateConfig(const MQConfig& cfg);

// Creates and starts the process-wide consumer (once per process; later calls return the
// first call's result). The broker need not be reachable yet.
Result<void> Init(const MQConfig& cfg, const std::string& consumer_group);

// Creates the consumer with the service's settings and starts it.
Result<void> initConsumer(const MQConfig& cfg, const std::string& consumer_group);

// Subscribes the process-wide consumer to every message of the topic; a failure is logged.
Result<void> SubscribeTopic(const std::string& topic, Callback cb);

// The process-wide consumer as start-up hands it to the services: Subscribe is SubscribeTopic.
Subscriber& ProcessSubscriber();

// Stops the process-wide consumer: waits for running callbacks, commits offsets, unlocks
// queues. Safe to call more than once and without Init.
void Shutdown();

// The consumer settings the service uses for `cfg` (exposed for tests).
ConsumerOptions ServiceConsumerOptions(const MQConfig& cfg, const std::string& consumer_group);

}  // namespace tamri::mq
