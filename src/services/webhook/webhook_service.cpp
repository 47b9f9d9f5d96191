// Webhook endpoint operations (each change also goes to the manager's cache) and the service
// lifecycle.
#include "services/webhook/webhook_service.h"

#include "core/log.h"
#include "core/strings.h"
#include "db/db.h"
#include "services/webhook/webhook_token.h"

namespace tamri::webhook {
namespace {

const Log& L() {
  static const Log log = NewLogger("webhook");
  return log;
}

// Turns a null database pointer into an error result, so the operations fail before reaching the
// store. Callers write **d: once for the result, once for the pointer.
Result<db::Database*> Handle() {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  return d;
}

// The row with its usable token; one that cannot be opened is shown and sent as none.
Webhook Opened(Webhook row) {
  auto token = OpenToken(row.Token);
  if (!token) L().Errorf("推送配置 {} 的令牌无法读取: {}", row.ID, token.error());
  row.Token = token ? std::move(*token) : std::string();
  return row;
}

}  // namespace

Result<Webhook> CreateWebhook(const CreateRequest& req) {
  if (req.Name.empty()) return Fail("webhook name不能为空", ErrorKind::Invalid);
  if (req.URL.empty()) return Fail("webhook URL不能为空", ErrorKind::Invalid);
  auto d = Handle();
  if (!d) return Fail(d.error());
  Webhook row;
  row.Name = req.Name;
  row.URL = req.URL;
  row.Description = req.Description;
  // Sealing comes before the insert, so a malformed key or a failed encryption leaves no row
  // behind.
  auto token = SealToken(req.Token);
  if (!token) return Fail(token.error());
  row.Token = std::move(*token);
  row.Enable = req.Enable;
  row.EventTypes = AllEventTypes();
  row.SSLVerify = req.SSLVerify.value_or(true);
  auto stored = StoreCreateWebhook(**d, row);
  if (!stored) return Fail(stored.error());
  // The inserted row comes back with the token as stored, possibly sealed. The entered one is put
  // back because both the manager and the caller receive this copy.
  stored->Token = req.Token;
  GetWebhookManager().SendConfigUpdate({"create", *stored});
  return stored;
}

Result<void> UpdateWebhook(const Webhook& hook) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  // Existence is checked here because the UPDATE statement also succeeds when no row matches
  // hook.ID.
  if (auto row = StoreGetWebhookByID(**d, hook.ID); !row) {
    L().Errorf("获取推送配置失败: {}", row.error());
    return Fail(row.error());
  }
  auto token = SealToken(hook.Token);
  if (!token) return Fail(token.error());
  Webhook sealed = hook;
  sealed.Token = std::move(*token);
  if (auto r = StoreUpdateWebhook(**d, sealed); !r) {
    L().Errorf("更新推送配置失败: {}", r.error());
    return r;
  }
  // Read again after the write: the cache needs the stored event types and the new updated_at,
  // which hook may not carry.
  auto row = StoreGetWebhookByID(**d, hook.ID);
  if (!row) {
    L().Errorf("获取推送配置失败: {}", row.error());
    return Fail(row.error());
  }
  GetWebhookManager().SendConfigUpdate({"update", Opened(std::move(*row))});
  L().Infof("更新推送配置成功,ID:{}", hook.ID);
  return {};
}

Result<void> DeleteWebhook(int64_t id) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  // Besides supplying the row for the cache message, this read turns an unknown id into an error;
  // the DELETE alone succeeds on zero rows.
  auto row = StoreGetWebhookByID(**d, id);
  if (!row) return Fail(row.error());
  if (auto r = StoreDeleteWebhook(**d, id); !r) return r;
  GetWebhookManager().SendConfigUpdate({"delete", *row});
  L().Infof("删除Webhook成功,ID:{}", id);
  return {};
}

Result<Webhook> GetWebhookByID(int64_t id) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto row = StoreGetWebhookByID(**d, id);
  if (!row) return Fail(row.error());
  return Opened(std::move(*row));
}

Result<WebhookPage> GetWebhookList(int64_t page, int64_t page_size) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto list = StoreGetWebhookList(**d, page, page_size);
  if (!list) return Fail(list.error());
  // An unreadable token is logged and emptied in its own item, so the rest of the page is still
  // returned.
  for (auto& row : list->items) row = Opened(std::move(row));
  return list;
}

// "Token:" has no placeholder and h.Token is not passed, which keeps the key out of the text.
// Doubled braces print as single ones.
std::string FormatWebhook(const Webhook& h) {
  return fmt::format(
      "{{ID:{} Name:{} URL:{} Token: Description:{} Enable:{} EventTypes:[{}] SSLVerify:{}}}", h.ID,
      h.Name, h.URL, h.Description, h.Enable, Join(h.EventTypes, " "), h.SSLVerify);
}

Result<void> WebhookService::Init() {
  L().Info("initializing webhook service");
  if (!db::DB()) {
    L().Error("数据库连接未初始化");
    return Fail("数据库连接未初始化");
  }
  if (auto r = db::MigrateModels({WebhookTable()}); !r) {
    L().Errorf("初始化webhook数据库表失败: {}", r.error());
    return Fail(r.error());
  }
  // A malformed key stops the start here rather than at the first save of a token; having no key
  // only warns.
  auto sealed = TokensSealed();
  if (!sealed) {
    L().Error(sealed.error().message());
    return Fail(sealed.error());
  }
  if (!*sealed) L().Warn("未配置 server.encryptionKey，推送配置令牌将按原样（明文）保存在数据库中");
  // Called for its effect: the first call makes the manager, which loads its cache from the table,
  // so it must follow the migration.
  GetWebhookManager();
  return {};
}

Result<void> WebhookService::Launch() {
  (void)Service::Launch();
  GetWebhookManager().StartWorkers();
  return {};
}

Result<void> WebhookService::Stop() {
  (void)Service::Stop();
  GetWebhookManager().Stop();
  return {};
}

}  // namespace tamri::webhook
