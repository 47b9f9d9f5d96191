// HTTP handlers of /task.
#include "services/task/task_handlers.h"

#include "core/util.h"
#include "http/binding.h"
#include "http/envelope.h"
#include "services/audit/audit_service.h"
#include "services/auth/claims.h"
#include "services/task/task_service.h"

namespace tamri::task::api {

using namespace tamri::http;

namespace {

// The list query as sent.
struct TaskReq {
  // Parameters that are not sent keep these zeros and empty strings, which are passed on as they
  // are.
  int64_t page_size = 0, page = 0, build_id = 0;
  int status = 0;
  std::string trigger_id, start_time, end_time;
};

// The binder's text on failure, else empty.
std::string BindTaskReq(const Request& req, TaskReq* q) {
  // Shared by ReadAheadTaskList and GetTaskList, so both read the same query in the same way. The
  // calls are chained and checked once at the end through ok().
  auto b = Binder::Query(req, "TaskReq");
  b.Int("page_size", "PageSize", &q->page_size)
      .Int("page", "Page", &q->page)
      .Int("task_status", "TaskStatus", &q->status)
      .Str("trigger_id", "TriggerID", &q->trigger_id)
      .Int("build_id", "BuildID", &q->build_id)
      .Str("start_time", "StartTime", &q->start_time)
      .Str("end_time", "EndTime", &q->end_time);
  return b.ok() ? "" : b.Error();
}

Json ToJson(const Task& t) {
  Json j;
  j["task_status"] = t.TaskStatus;
  j["start_time"] = t.StartTime;
  j["end_time"] = t.EndTime;
  j["duration"] = t.Duration;
  j["build_name"] = t.BuildName;
  j["trigger_name"] = t.TriggerName;
  j["task_id"] = t.TaskID;
  j["build_id"] = t.BuildID;
  // A task without architectures answers null, not an empty array.
  j["architectures"] = t.Architectures.empty() ? Json(nullptr) : Json(t.Architectures);
  return j;
}

Json ToJson(const TaskDetailResponse& d) {
  // Starts as an array, so a task without artifacts answers [] here, unlike the architectures of a
  // list entry.
  Json details = Json::array();
  for (const auto& a : d.ArtifactDetails) {
    Json j;
    j["arch"] = a.Arch;
    j["build_log_uuid"] = a.BuildLogUUID;
    j["test_report_uuid"] = a.TestReportUUID;
    j["whole_rpm_list_uuid"] = a.WholeRpmListUUID;
    j["image_manifest_uuid"] = a.ImageManifestUUID;
    j["image_config_uuid"] = a.ImageConfigUUID;
    j["scan_report_uuid"] = a.ScanReportUUID;
    details.push_back(std::move(j));
  }
  Json j;
  j["sign_success"] = d.SignSuccess;
  j["test_result"] = d.TestResult;
  j["task_status"] = d.TaskStatus;
  j["task_message"] = d.TaskMessage;
  j["trigger"] = d.Trigger;
  j["artifact_details"] = std::move(details);
  return j;
}

}  // namespace

// Binds and passes the same values as GetTaskList, in the same order, so the statement describes
// the page that handler will ask for. Keep the two in step when adding a filter. A query that does
// not bind gives no statements, and GetTaskList reports the error.
std::vector<db::Statement> ReadAheadTaskList(const Request& req) {
  TaskReq q;
  if (!BindTaskReq(req, &q).empty()) return {};
  db::Statement st = GetTaskListStatement(true, q.page_size, q.page, q.status, q.trigger_id,
                                          q.build_id, q.start_time, q.end_time);
  // An empty text means there is no statement to send, so nothing is read ahead.
  if (st.sql.empty()) return {};
  return {std::move(st)};
}

Response GetTaskList(Request& req) {
  TaskReq q;
  if (auto err = BindTaskReq(req, &q); !err.empty())
    return ResponseError(kInvalid, "参数错误: " + err);
  // Copied before the call, so the answer repeats the paging values as sent, whatever the call
  // does with those in q.
  int64_t page_size = q.page_size, page = q.page;
  auto list = task::GetTaskList(true, q.page_size, q.page, q.status, q.trigger_id, q.build_id,
                                q.start_time, q.end_time);
  if (!list) return ResponseError(kInvalid, list.error(), "获取任务列表失败: ");
  // Starts as null and becomes an array at the first push_back, so a page without tasks answers
  // null for "data".
  Json items = nullptr;
  for (const auto& t : list->items) items.push_back(ToJson(t));
  Json data;
  data["data"] = std::move(items);
  data["total"] = list->total;
  data["page"] = page;
  data["page_size"] = page_size;
  return Ok(std::move(data));
}

Response GetTaskInfo(Request& req) {
  std::string uuid;
  auto b = Binder::Query(req, "TaskInfoRequest");
  b.Str("uuid", "UUID", &uuid, Required());
  // A missing uuid, a binding failure and a malformed uuid all get the same answer, and the lookup
  // runs only for a well-formed one.
  if (!b.ok() || !IsUUID(uuid)) return ResponseError(kInvalid, "需要填写有效的任务ID");
  auto detail = GetTaskDetailInfo(uuid);
  if (!detail) return ResponseError(kInternal, detail.error());
  return Ok(ToJson(*detail));
}

Response CreateTask(Request& req) {
  int64_t build_id = 0;
  auto b = Binder::JSON(req, "CreateTaskRequest");
  b.Int("build_id", "BuildID", &build_id);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  // build_id starts at 0, so this also catches a body that leaves the key out, besides a zero or
  // negative value.
  if (build_id <= 0) return ResponseError(kInvalid, "请求参数构建ID无效");
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(kInternal, claims.error());
  // Only these two fields come from the session claims; the others keep their defaults, so the
  // task operation gets no more than the caller's identity.
  user::User u;
  u.UUID = claims->UUID;
  u.Name = claims->Name;
  // The task:: prefix is needed: inside this namespace the plain name finds the handler itself,
  // not the operation.
  if (auto r = task::CreateTask(build_id, u); !r) return ResponseError(kInternal, r.error());
  return Ok();
}

Response GetTriggerList(Request&) {
  auto list = task::GetTriggerList();
  if (!list) return ResponseError(kInternal, list.error(), "获取触发者列表失败: ");
  // Begins as an array, so having no triggers answers [], whereas an empty task page answers null.
  Json items = Json::array();
  for (const auto& t : *list)
    items.push_back(Json{{"trigger_uuid", t.TriggerUUID}, {"trigger", t.Trigger}});
  Json data;
  data["data"] = std::move(items);
  return Ok(std::move(data));
}

Response DeleteTask(Request& req) {
  std::string uuid;
  auto b = Binder::JSON(req, "DeleteTaskRequest");
  b.Str("uuid", "UUID", &uuid);
  if (!b.ok()) return ResponseError(kInvalid, "无效的请求参数");
  // Catches an absent key as well as an empty one, since uuid is not marked as required in the
  // binding.
  if (uuid.empty()) return ResponseError(kInvalid, "无效的任务ID");
  // The deletion hands back the build name, which the audit text below needs.
  auto build_name = task::DeleteTask(uuid);
  if (!build_name) return ResponseError(kInternal, build_name.error());
  // The claims supply the user for the audit entry. The result of writing that entry is discarded,
  // so a failed audit write does not fail the request.
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(kInternal, claims.error());
  (void)audit::AddAuditLog(claims->UUID, audit::TaskStatusChange,
                           fmt::format("用户 {} 删除构建名称为 {} 下的构建镜像任务记录，任务ID：{}",
                                       claims->Name, *build_name, uuid));
  return Ok();
}

}  // namespace tamri::task::api
