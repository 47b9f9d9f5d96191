// What the task completion tells webhook receivers about a finished task, and where it puts it.
// Start-up installs the sink: the webhook manager's event queue.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "services/webhook/webhook_types.h"

namespace tamri::task {

inline constexpr const char* kEventTaskSuccess = "task.success";
inline constexpr const char* kEventTaskFailure = "task.failure";
inline constexpr const char* kEventTaskError = "task.error";

// The webhook manager's records: what completion fills in is exactly what is delivered.
using WebhookPayload = webhook::WebhookPayload;
using WebhookEvent = webhook::WebhookEvent;

// Queues an event for delivery; must not block on the delivery itself.
using PushEventFunc = std::function<void(WebhookEvent)>;

}  // namespace tamri::task
