// Build tasks: the operations other domains call, and the service lifecycle.
#include "services/task/task_service.h"

#include "core/log.h"
#include "db/db.h"
#include "services/task/task_store.h"

namespace tamri::task {
namespace {

const Log& L() {
  static const Log log = NewLogger("task");
  return log;
}

}  // namespace

std::optional<TaskDAO> GetTaskByUUID(const std::string& uuid) {
  db::Database* d = db::DB();
  if (!d) return std::nullopt;
  auto row = StoreGetTask(*d, uuid);
  if (!row) {
    L().Errorf("通过 uuid 查询任务信息失败: {}", row.error());
    return std::nullopt;
  }
  return *row;
}

Result<std::vector<TaskDAO>> GetTaskListByBuildID(int64_t build_id) {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  return StoreListTasksByBuild(*d, build_id);
}

Result<void> TaskService::Init() {
  L().Info("initializing task service");
  if (!db::DB()) {
    L().Error("数据库连接未初始化");
    return Fail("数据库连接未初始化");
  }
  if (auto r = db::MigrateModels({TaskTable()}); !r) {
    L().Errorf("初始化任务数据库表失败: {}", r.error());
    return Fail(r.error());
  }
  return {};
}

}  // namespace tamri::task
