// Webhook endpoints and the events delivered to them: the `webhook` row, the event types, the
// event with its payload and the exact JSON body a receiver gets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/timefmt.h"

namespace tamri::webhook {

inline constexpr const char* kTaskSuccess = "task.success";
inline constexpr const char* kTaskFailure = "task.failure";
inline constexpr const char* kTaskError = "task.error";

// The types every endpoint subscribes to, in this order.
std::vector<std::string> AllEventTypes();

// A row of the `webhook` table.
struct Webhook {
  int64_t ID = 0;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  std::string Name;
  std::string URL;
  // Signing key of the deliveries; may be empty.
  std::string Token;
  std::string Description;
  bool Enable = false;
  std::vector<std::string> EventTypes;
  bool SSLVerify = true;
};

// What a receiver is told about a finished task (filled by the task completion).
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
  TimePoint CreatedAt;  // set when queued
};

// The delivery body: the payload's keys in their fixed order, "buildTime" as RFC 3339 with
// fractional seconds. The exact bytes are what the signature covers.
std::string PayloadBody(const WebhookPayload& p);

}  // namespace tamri::webhook
