#pragma once

#include <string>

#include "clients/mq/message.h"
#include "core/error.h"

namespace tamri::mq {

// What a service needs of the broker: every message of a topic handed to a callback. The push
// consumer implements it; tests of a service's message handling may pass an in-process fake.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Subscribes to every tag of the topic; `cb` gets batches of one queue in queue order.
  virtual Result<void> Subscribe(const std::string& topic, Callback cb) = 0;
};

}  // namespace tamri::mq
