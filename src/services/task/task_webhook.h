// What the task completion tells webhook receivers about a finished task, and where it puts it.
// The records mirror the webhook manager's event and payload field by field, so the sink that
// start-up installs only copies them into the manager's event queue.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/timefmt.h"

namespace tamri::task {

inline constexpr const char* kEventTaskSuccess = "task.success";
inline constexpr const char* kEventTaskFailure = "task.failure";
inline constexpr const char* kEventTaskError = "task.error";

struct WebhookPayload {
  std::string BuildName;
  std::string BuildCreator;
  std::vector<std::string> SupportArches;
  std::string ImageProject;
  std::string ImageRepo;
  std::string ImageTag;
  std::string ImagePullUrl;  // success only
  std::string TaskID;
  int TaskStatus = 0;
  std::string TaskMessage;
  std::string ImageRepoDigest;  // success only
  TimePoint BuildTime;
  std::string ImageTrigger;
};

struct WebhookEvent {
  std::string ID;  // the task UUID
  std::string Type;
  WebhookPayload Payload;
  TimePoint CreatedAt;  // set by the queue
};

// Queues an event for delivery; must not block on the delivery itself.
using PushEventFunc = std::function<void(WebhookEvent)>;

}  // namespace tamri::task
