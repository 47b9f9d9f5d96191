// Delivery of one event to one endpoint: the signed POST and its retries.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "clients/httpclient/http_client.h"
#include "services/webhook/webhook_types.h"

namespace tamri::webhook {

struct DeliveryOptions {
  // Attempts after the first.
  int max_retry = 3;
  std::chrono::milliseconds attempt_timeout{std::chrono::seconds(10)};
  // The pause after failed attempt n is n times this.
  std::chrono::milliseconds pause_unit{std::chrono::seconds(1)};
};

// "sha256=" and the lower-case hex HMAC-SHA256 of the body keyed with the token (an empty token
// is an empty key).
std::string Signature(std::string_view token, std::string_view body);

// True when the URL is one deliveries may go to: http:// or https://.
bool DeliverableURL(std::string_view url);

// Sends the event's body to the endpoint until an attempt gets a 2xx answer or the attempts run
// out, and logs the outcome. Once `quit` is requested the pauses end and no further attempt is
// made (the first attempt still is); `abort` cuts the request in flight. True when delivered.
bool SendWebhook(httpclient::Client& client, const Webhook& hook, const WebhookEvent& event,
                 const DeliveryOptions& options, std::stop_token quit, std::stop_token abort);

}  // namespace tamri::webhook
