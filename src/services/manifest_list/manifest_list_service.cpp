// Manifest lists: the operations other domains call, and the service lifecycle.
#include "services/manifest_list/manifest_list_service.h"

#include "core/log.h"
#include "db/db.h"
#include "services/manifest_list/manifest_list_store.h"

namespace tamri::manifest_list {
namespace {

const Log& L() {
  static const Log log = NewLogger("manifest_list");
  return log;
}

}  // namespace

Result<void> DeleteManifestListByTaskUUID(const std::string& task_uuid) {
  if (task_uuid.empty()) return Fail("任务UUID不能为空");
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  if (auto r = StoreDeleteManifestListsByTask(*d, task_uuid); !r)
    return Fail(Wrapf(r.error(), "删除制品Manifest记录失败: {}", r.error()));
  return {};
}

Result<void> ManifestListService::Init() {
  L().Info("initializing artifact manifest service");
  if (!db::DB()) {
    L().Error("数据库连接未初始化");
    return Fail("数据库连接未初始化");
  }
  if (auto r = db::MigrateModels({ManifestListTable()}); !r) {
    L().Errorf("初始化制品清单数据库表失败: {}", r.error());
    return Fail(r.error());
  }
  return {};
}

}  // namespace tamri::manifest_list
