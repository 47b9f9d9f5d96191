// The `task` table and its statements.
#include "services/task/task_store.h"

#include <fmt/format.h>

namespace tamri::task {
namespace {

constexpr const char* kColumns =
    "id, created_at, updated_at, uuid, COALESCE(task_status, 0), trigger_id, build_id, "
    "start_time, end_time, COALESCE(duration, ''), COALESCE(message, ''), "
    "COALESCE(test_result, ''), COALESCE(sign_success, '')";

std::optional<TimePoint> OptTime(const db::Rows& r, int i, int col) {
  if (r.IsNull(i, col)) return std::nullopt;
  return r.Time(i, col);
}

TaskDAO FromRow(const db::Rows& r, int i) {
  TaskDAO t;
  t.ID = r.Int(i, 0);
  t.CreatedAt = r.Time(i, 1);
  t.UpdatedAt = r.Time(i, 2);
  t.UUID = r.Str(i, 3);
  t.TaskStatus = static_cast<int>(r.Int(i, 4));
  t.TriggerID = r.Str(i, 5);
  t.BuildID = r.Int(i, 6);
  t.StartTime = OptTime(r, i, 7);
  t.EndTime = OptTime(r, i, 8);
  t.Duration = r.Str(i, 9);
  t.Message = r.Str(i, 10);
  t.TestResult = r.Str(i, 11);
  t.SignSuccess = r.Str(i, 12);
  return t;
}

}  // namespace

db::TableSpec TaskTable() {
  return {"task",
          {{"id", "bigserial", ""},
           {"created_at", "timestamptz", ""},
           {"updated_at", "timestamptz", ""},
           {"deleted_at", "timestamptz", ""},
           {"uuid", "varchar(36)", "NOT NULL"},
           {"task_status", "integer", ""},
           {"trigger_id", "varchar(36)", "NOT NULL"},
           {"build_id", "integer", "NOT NULL"},
           {"start_time", "timestamptz", ""},
           {"end_time", "timestamptz", ""},
           {"duration", "varchar(255)", ""},
           {"message", "text", ""},
           {"test_result", "varchar(36)", "", "测试结果"},
           {"sign_success", "varchar(36)", "", "签名是否成功"}},
          {"id", "uuid"},
          {{"idx_task_deleted_at", {"deleted_at"}},
           {"idx_task_uuid", {"uuid"}},
           {"idx_task_build_id", {"build_id", "id"}}}};
}

Result<void> StoreCreateTask(db::Executor& d, TaskDAO& row) {
  auto r = d.Exec(
      "INSERT INTO task (created_at, updated_at, uuid, task_status, trigger_id, build_id, "
      "message) VALUES (now(), now(), $1, $2, $3, $4, $5) RETURNING id, created_at, updated_at",
      {row.UUID, row.TaskStatus, row.TriggerID, row.BuildID, row.Message});
  if (!r) return Fail(r.error());
  row.ID = r->Int(0, 0);
  row.CreatedAt = r->Time(0, 1);
  row.UpdatedAt = r->Time(0, 2);
  return {};
}

Result<std::optional<TaskDAO>> StoreGetTask(db::Executor& d, const std::string& uuid) {
  auto r = d.Exec(
      fmt::format("SELECT {} FROM task WHERE uuid = $1 AND deleted_at IS NULL LIMIT 1", kColumns),
      {uuid});
  if (!r) return Fail(r.error());
  if (r->empty()) return std::optional<TaskDAO>();
  return std::optional<TaskDAO>(FromRow(*r, 0));
}

Result<std::vector<TaskDAO>> StoreListTasksByBuild(db::Executor& d, int64_t build_id) {
  auto r = d.Exec(fmt::format("SELECT {} FROM task WHERE build_id = $1 AND deleted_at IS NULL "
                              "ORDER BY created_at DESC, id DESC",
                              kColumns),
                  {build_id});
  if (!r) return Fail(r.error());
  std::vector<TaskDAO> out;
  out.reserve(r->size());
  for (int i = 0; i < r->size(); ++i) out.push_back(FromRow(*r, i));
  return out;
}

}  // namespace tamri::task
