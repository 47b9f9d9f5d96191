// The `webhook` table and its statements.
#pragma once

#include <vector>

#include "db/db.h"
#include "services/webhook/webhook_types.h"

namespace tamri::webhook {

db::TableSpec WebhookTable();

struct WebhookPage {
  std::vector<Webhook> items;
  int64_t total = 0;
};

// Inserts the row (created_at and updated_at now) and returns it as stored.
Result<Webhook> StoreCreateWebhook(db::Executor& d, const Webhook& row);
// A missing row: the "record not found" error.
Result<Webhook> StoreGetWebhookByID(db::Executor& d, int64_t id);
// The rows with `enable` true.
Result<std::vector<Webhook>> StoreGetActiveWebhooks(db::Executor& d);
// Newest updated_at first; no second query when the table is empty.
Result<WebhookPage> StoreGetWebhookList(db::Executor& d, int64_t page, int64_t page_size);
// Sets name, url, token, description, enable and ssl_verify of the row with row.ID (empty values
// included) and updated_at; event_types and created_at stay.
Result<void> StoreUpdateWebhook(db::Executor& d, const Webhook& row);
Result<void> StoreDeleteWebhook(db::Executor& d, int64_t id);

}  // namespace tamri::webhook
