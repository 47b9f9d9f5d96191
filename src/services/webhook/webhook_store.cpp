// The `webhook` table: declaration and parameterised statements. Rows are deleted physically.
#include "services/webhook/webhook_store.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tamri::webhook {
namespace {

// The order is a contract with FromRow, which reads by position 0 to 9; a column added or moved
// here must change there too. COALESCE covers the columns that may be NULL.
constexpr const char* kColumns =
    "id, created_at, updated_at, name, url, COALESCE(token, ''), COALESCE(description, ''), "
    "enable, COALESCE(event_types, ''), ssl_verify";

// The column holds a JSON array of texts; anything else reads as no types.
std::vector<std::string> ParseEventTypes(std::string_view text) {
  // With exceptions switched off, bad or empty text gives a discarded value, which is not an array
  // and so yields no types. Elements that are not texts are skipped: ["task.success",5] gives one
  // type.
  auto j = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

Webhook FromRow(const db::Rows& r, int i) {
  Webhook w;
  w.ID = r.Int(i, 0);
  w.CreatedAt = r.Time(i, 1);
  w.UpdatedAt = r.Time(i, 2);
  w.Name = r.Str(i, 3);
  w.URL = r.Str(i, 4);
  w.Token = r.Str(i, 5);
  w.Description = r.Str(i, 6);
  w.Enable = r.Bool(i, 7);
  w.EventTypes = ParseEventTypes(r.Text(i, 8));
  w.SSLVerify = r.Bool(i, 9);
  return w;
}

}  // namespace

// event_types holds the JSON text of the list: the three current types take 44 of its 255
// characters. The index on updated_at matches the sort of the list query.
db::TableSpec WebhookTable() {
  return {"webhook",
          {{"id", "bigserial", "PRIMARY KEY"},
           {"created_at", "timestamptz", "NOT NULL DEFAULT CURRENT_TIMESTAMP"},
           {"updated_at", "timestamptz", "NOT NULL DEFAULT CURRENT_TIMESTAMP"},
           {"name", "text", "NOT NULL"},
           {"url", "text", "NOT NULL"},
           {"token", "text", ""},
           {"description", "text", ""},
           {"enable", "boolean", "NOT NULL"},
           {"event_types", "varchar(255)", ""},
           {"ssl_verify", "boolean", "NOT NULL DEFAULT true"}},
          {},
          {{"idx_webhook_updated_at", {"updated_at"}}}};
}

// RETURNING hands back the generated id and timestamps in the order FromRow expects, without a
// second query. The ID and times in the given row are ignored.
Result<Webhook> StoreCreateWebhook(db::Executor& d, const Webhook& row) {
  auto r = d.Exec(fmt::format("INSERT INTO webhook (created_at, updated_at, name, url, token, "
                              "description, enable, event_types, ssl_verify) "
                              "VALUES (now(), now(), $1, $2, $3, $4, $5, $6, $7) RETURNING {}",
                              kColumns),
                  {row.Name, row.URL, db::Secret(row.Token), row.Description, row.Enable,
                   nlohmann::json(row.EventTypes).dump(), row.SSLVerify});
  if (!r) return Fail(r.error());
  return FromRow(*r, 0);
}

Result<Webhook> StoreGetWebhookByID(db::Executor& d, int64_t id) {
  // QueryRow reports a missing row as an error, so row 0 exists once the check below has passed.
  auto r = d.QueryRow(fmt::format("SELECT {} FROM webhook WHERE id = $1", kColumns), {id});
  if (!r) return Fail(r.error());
  return FromRow(*r, 0);
}

Result<std::vector<Webhook>> StoreGetActiveWebhooks(db::Executor& d) {
  auto r = d.Exec(fmt::format("SELECT {} FROM webhook WHERE enable ORDER BY id", kColumns));
  if (!r) return Fail(r.error());
  std::vector<Webhook> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(FromRow(*r, i));
  return out;
}

Result<WebhookPage> StoreGetWebhookList(db::Executor& d, int64_t page, int64_t page_size) {
  auto n = d.Exec("SELECT count(*) FROM webhook");
  if (!n) return Fail(n.error());
  WebhookPage out;
  out.total = n->Int(0, 0);
  if (out.total == 0) return out;
  // Pages count from 1: page 3 of size 20 skips 40 rows, while page 0 would give a negative
  // offset. The id breaks ties, so rows with equal updated_at keep a fixed order across pages. A
  // page past the end has no items but still carries the total.
  auto r = d.Exec(
      fmt::format("SELECT {} FROM webhook ORDER BY updated_at DESC, id DESC LIMIT $1 OFFSET $2",
                  kColumns),
      {page_size, page_size * (page - 1)});
  if (!r) return Fail(r.error());
  for (int i = 0; i < r->size(); ++i) out.items.push_back(FromRow(*r, i));
  return out;
}

// Zero matched rows also count as success, so the caller must check that the row exists.
// row.EventTypes is not written.
Result<void> StoreUpdateWebhook(db::Executor& d, const Webhook& row) {
  auto r = d.Exec(
      "UPDATE webhook SET name = $2, url = $3, token = $4, description = $5, enable = $6, "
      "ssl_verify = $7, updated_at = now() WHERE id = $1",
      {row.ID, row.Name, row.URL, db::Secret(row.Token), row.Description, row.Enable,
       row.SSLVerify});
  if (!r) return Fail(r.error());
  return {};
}

Result<void> StoreDeleteWebhook(db::Executor& d, int64_t id) {
  auto r = d.Exec("DELETE FROM webhook WHERE id = $1", {id});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace tamri::webhook
