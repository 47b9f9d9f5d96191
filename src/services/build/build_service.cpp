// Build definitions: the operations other domains call, and the service lifecycle.
#include "services/build/build_service.h"

#include "core/log.h"
#include "db/db.h"
#include "services/build/build_store.h"

namespace tamri::build {
namespace {

const Log& L() {
  static const Log log = NewLogger("build");
  return log;
}

}  // namespace

Result<BuildDAO> GetBuildByID(int64_t id) {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  auto row = StoreGetBuild(*d, id);
  if (!row) {
    L().Errorf("通过 id 查询镜像构建模板失败: {}", row.error());
    return Fail(row.error());
  }
  return row->value_or(BuildDAO{.RetainCount = 0});
}

Result<void> BuildService::Init() {
  L().Info("initializing build service");
  if (!db::DB()) {
    L().Error("数据库连接未初始化");
    return Fail("数据库连接未初始化");
  }
  if (auto r = db::MigrateModels({BuildsTable()}); !r) {
    L().Errorf("初始化镜像构建数据库表失败: {}", r.error());
    return Fail(r.error());
  }
  return {};
}

}  // namespace tamri::build
