// Artifacts of build tasks: the service lifecycle.
#include "services/artifact/artifact_service.h"

#include "core/log.h"
#include "db/db.h"
#include "services/artifact/artifact_store.h"

namespace tamri::artifact {
namespace {

const Log& L() {
  static const Log log = NewLogger("artifact");
  return log;
}

}  // namespace

Result<void> ArtifactService::Init() {
  L().Info("initializing artifact service");
  if (!db::DB()) {
    L().Error("数据库连接未初始化");
    return Fail("数据库连接未初始化");
  }
  if (auto r = db::MigrateModels({ArtifactTable(), ArtifactDetailTable(), ArtifactFilesTable()});
      !r) {
    L().Errorf("初始化制品数据库表失败: {}", r.error());
    return Fail(r.error());
  }
  return {};
}

}  // namespace tamri::artifact
