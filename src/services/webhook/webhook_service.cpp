// Webhook endpoint operations (each change also goes to the manager's cache) and the service
// lifecycle.
#include "services/webhook/webhook_service.h"

#include "core/log.h"
#include "core/strings.h"
#include "db/db.h"

namespace tamri::webhook {
namespace {

const Log& L() {
  static const Log log = NewLogger("webhook");
  return log;
}

Result<db::Database*> Handle() {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  return d;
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
  row.Token = req.Token;
  row.Enable = req.Enable;
  row.EventTypes = AllEventTypes();
  row.SSLVerify = req.SSLVerify.value_or(true);
  auto stored = StoreCreateWebhook(**d, row);
  if (!stored) return Fail(stored.error());
  GetWebhookManager().SendConfigUpdate({"create", *stored});
  return stored;
}

Result<void> UpdateWebhook(const Webhook& hook) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  if (auto row = StoreGetWebhookByID(**d, hook.ID); !row) {
    L().Errorf("获取推送配置失败: {}", row.error());
    return Fail(row.error());
  }
  if (auto r = StoreUpdateWebhook(**d, hook); !r) {
    L().Errorf("更新推送配置失败: {}", r.error());
    return r;
  }
  auto row = StoreGetWebhookByID(**d, hook.ID);
  if (!row) {
    L().Errorf("获取推送配置失败: {}", row.error());
    return Fail(row.error());
  }
  GetWebhookManager().SendConfigUpdate({"update", *row});
  L().Infof("更新推送配置成功,ID:{}", hook.ID);
  return {};
}

Result<void> DeleteWebhook(int64_t id) {
  auto d = Handle();
  if (!d) return Fail(d.error());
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
  return StoreGetWebhookByID(**d, id);
}

Result<WebhookPage> GetWebhookList(int64_t page, int64_t page_size) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  return StoreGetWebhookList(**d, page, page_size);
}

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
