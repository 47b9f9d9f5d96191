// Webhook endpoints: their operations and the service that owns the table and the manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/service.h"
#include "services/webhook/webhook_manager.h"
#include "services/webhook/webhook_store.h"
#include "services/webhook/webhook_types.h"

namespace tamri::webhook {

// The fields of a new endpoint.
struct CreateRequest {
  std::string Name;
  std::string URL;
  std::string Description;
  std::string Token;
  bool Enable = false;
  // Absent: true.
  std::optional<bool> SSLVerify;
};

// An empty name or URL: ErrorKind::Invalid. The stored row goes to the cache.
Result<Webhook> CreateWebhook(const CreateRequest& req);
// Replaces name, URL, description, token, enable and ssl_verify of the row `hook.ID` (empty
// values included); the subscribed types stay. A missing row: the "record not found" error.
Result<void> UpdateWebhook(const Webhook& hook);
// A missing row: the "record not found" error.
Result<void> DeleteWebhook(int64_t id);
// A missing row: the "record not found" error.
Result<Webhook> GetWebhookByID(int64_t id);
Result<WebhookPage> GetWebhookList(int64_t page, int64_t page_size);

// The update record as the audit prints it: {ID:1 Name:... URL:... Token: Description:...
// Enable:true EventTypes:[a b] SSLVerify:true}, the token always empty.
std::string FormatWebhook(const Webhook& hook);

class WebhookService : public Service {
 public:
  WebhookService() : Service(NewLogger("webhook"), "webhook service") {}
  std::string Name() const override { return "WebhookService"; }
  // Migrates the table and makes the manager (which loads the cache).
  Result<void> Init() override;
  // Starts the delivery workers.
  Result<void> Launch() override;
  // Ends the configuration consumer and the workers and waits for them.
  Result<void> Stop() override;
};

}  // namespace tamri::webhook
