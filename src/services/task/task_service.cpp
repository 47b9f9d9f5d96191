// Build tasks: creation and dispatch, status updates, the reads of the handlers and of other
// domains, deletion, and the service lifecycle.
#include "services/task/task_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "core/config.h"
#include "core/log.h"
#include "core/util.h"
#include "db/db.h"
#include "services/artifact/artifact_service.h"
#include "services/audit/audit_service.h"
#include "services/build/build_service.h"
#include "services/imagesign/imagesign_service.h"
#include "services/manifest_list/manifest_list_service.h"
#include "services/task/task_dispatch.h"
#include "services/task/task_pipeline.h"
#include "services/task/task_store.h"

namespace tamri::task {
namespace {

// Dispatch threads: each holds one task until Jenkins starts its run, which can take long when
// the CI queue is busy; more tasks wait in the queue, and beyond it a task fails at once.
constexpr size_t kDispatchThreads = 16;
constexpr size_t kDispatchQueue = 256;

const Log& L() {
  static const Log log = NewLogger("task");
  return log;
}

// Turns a missing connection into an error that the functions below pass on to their callers.
Result<db::Database*> Handle() {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  return d;
}

// Installed by the registered service's Init.
std::atomic<const Clock*> g_clock{&SystemTime()};

// Pool and trigger belong together: Init replaces both under one lock, so a copy never pairs a new
// pool with an old trigger. The shared pointer keeps a replaced pool alive for a caller still
// submitting to it.
struct Dispatch {
  std::shared_ptr<DispatchPool> pool;
  ci::BuildTrigger* trigger = nullptr;
};
std::mutex g_dispatch_mu;
Dispatch g_dispatch;

// Returns a copy, so the lock is not held while a job is submitted or the pool is stopped.
Dispatch CurrentDispatch() {
  std::lock_guard lock(g_dispatch_mu);
  return g_dispatch;
}

TimePoint Now() { return g_clock.load()->Now(); }

// Go's Duration.Round(time.Second): halves away from zero.
std::chrono::nanoseconds RoundToSecond(std::chrono::nanoseconds d) {
  // Division truncates towards zero and the remainder takes the sign of `ns`, so at most one
  // correction applies. 1.5 s gives q = 1, r = 500000000 and becomes 2 s; -1.5 s gives q = -1, r =
  // -500000000 and becomes -2 s; 1.4 s stays at 1 s.
  constexpr int64_t s = 1000000000;
  int64_t ns = d.count();
  int64_t q = ns / s, r = ns % s;
  if (r >= s / 2) ++q;
  if (r <= -s / 2) --q;
  return std::chrono::nanoseconds(q * s);
}

// Built in one place because CreateTask refuses from two checks; the tag lets a caller recognise
// the case without comparing texts.
Error RunningTaskError() { return Error(kRunningTaskMessage).WithTag(kRunningTaskTag); }

// A failed count yields false. CreateTask then goes on to StoreCreateTaskIfIdle, whose own check
// under the build's lock has the last word.
bool IsExistRunningTask(db::Executor& d, int64_t build_id) {
  auto n = StoreCountTasksInStatus(d, build_id, {kStatusPending, kStatusRunning});
  return n && *n > 0;
}

// Runs on a dispatch thread and occupies it until TriggerBuild returns. Failures are written to
// the task because the request that created it is not waiting for them. Success writes nothing:
// the change to running comes with the job's own status message.
void dispatchTask(std::stop_token stop, ci::BuildTrigger* trigger, const std::string& uuid,
                  const std::map<std::string, std::string>& params) {
  if (!trigger) {
    L().Errorf("任务下发失败，jenkins客户端异常: {}", "jenkins客户端未初始化");
    (void)updateTaskStatus(uuid, kStatusError, "任务下发失败，请联系平台管理员", "", "");
    return;
  }
  auto run = trigger->TriggerBuild(stop, getTaskJobName(), params);
  if (!run) {
    if (run.error().Has(ci::kCanceledTag)) {
      // The service is stopping: the run may already be queued in Jenkins and report back, so
      // the task keeps its status (an hour without news ends it as a time-out).
      L().Warnf("任务 {} 下发等待因服务停止而中断", uuid);
      return;
    }
    L().Errorf("下发任务 {} 失败: {}", uuid, run.error());
    (void)updateTaskStatus(uuid, kStatusError, "下发任务失败，请检查内部网络连接", "", "");
    return;
  }
  L().Debugf("下发任务 {} 成功", uuid);
}

// The task's row already exists here, so a refused job must be recorded in it; left pending, it
// would count as a running task and block new ones for the same build. The lambda owns copies of
// its arguments because it runs after this function has returned.
void SubmitDispatch(const std::string& uuid, std::map<std::string, std::string> params) {
  Dispatch dispatch = CurrentDispatch();
  ci::BuildTrigger* trigger = dispatch.trigger;
  bool queued =
      dispatch.pool &&
      dispatch.pool->TrySubmit([trigger, uuid, params = std::move(params)](std::stop_token st) {
        dispatchTask(st, trigger, uuid, params);
      });
  if (!queued) {
    L().Errorf("下发任务 {} 失败: {}", uuid, "任务下发队列已满或服务已停止");
    (void)updateTaskStatus(uuid, kStatusError, "下发任务失败，请检查内部网络连接", "", "");
  }
}

std::string TimeText(const std::optional<TimePoint>& t) { return t ? FormatLocal(*t) : ""; }

}  // namespace

// Checks that can refuse come before the row is written. The result says that the task was
// created, not that Jenkins accepted it: a dispatch failure appears later in the task's status.
Result<void> CreateTask(int64_t build_id, const user::User& u) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto b = build::GetBuildByID(build_id);
  if (!b) {
    L().Errorf("获取构建信息错误: {}", b.error());
    return Fail("构建模版查询失败");
  }
  if (u.UUID.empty() || u.Name.empty()) return Fail("创建者信息缺失");
  TaskDAO row;
  row.UUID = GenerateUUID();
  row.BuildID = build_id;
  row.TriggerID = u.UUID;
  row.TaskStatus = kStatusPending;
  if (IsExistRunningTask(**d, build_id)) return Fail(RunningTaskError());
  auto data = assembleTaskDispatchData(*b);
  if (!data) return Fail(data.error());
  if (auto v = validateDispatchData(*data); !v) {
    L().Errorf("任务下发组装数据验证错误: {}", v.error());
    return v;
  }
  // The job gets the row's own UUID, since its status messages name the task by it and
  // updateTaskStatus looks the row up with it.
  data->TaskID = row.UUID;
  // The check above answers the common case in order; this one, under the build's lock, decides
  // between simultaneous creations.
  auto inserted = StoreCreateTaskIfIdle(**d, row);
  if (!inserted) return Fail(Wrapf(inserted.error(), "创建任务失败: {}", inserted.error()));
  // A successful result holding false means that the store found an unfinished task of this build,
  // not that the write failed.
  if (!*inserted) return Fail(RunningTaskError());
  (void)audit::AddAuditLog(u.UUID, audit::TaskStatusChange,
                           fmt::format("用户 {} 基于构建 {} 触发 {} 镜像构建", u.Name, b->BuildName,
                                       b->ImageRepo + ":" + b->ImageTag));
  // Submitted after the insert, because a refused or failed dispatch is written to the row and
  // needs to find it.
  SubmitDispatch(row.UUID, DispatchParams(*data));
  return {};
}

// Reads the row, collects the changes for the new status and writes them in one update. The errors
// returned before StoreUpdateTask leave the row as it was, including the refusal to go back to
// pending.
Result<void> updateTaskStatus(const std::string& uuid, int status, const std::string& message,
                              const std::string& test_result, const std::string& sign_result) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto task = StoreGetTask(**d, uuid);
  // A failed read and a missing row share this branch; the return separates them, with NotFound
  // for the missing row.
  if (!task || !*task) {
    L().Error("任务不存在，无法更新状态");
    return Fail(task ? Error("任务不存在", ErrorKind::NotFound) : task.error());
  }
  TaskChanges c;
  c.status = status;
  TimePoint now = Now();
  switch (status) {
    case kStatusPending:
      L().Warn("要求更新任务状态为初始等待状态，拒绝更新");
      return Fail("要求更新任务状态为初始等待状态，拒绝更新");
    case kStatusRunning:
      c.start_time = now;
      c.message = "任务运行中";
      break;
    case kStatusSuccess:
    case kStatusFailure:
    case kStatusError:
      c.end_time = now;
      // A task whose dispatch failed can end without ever having started, so it has no duration.
      // Otherwise the difference is rounded to whole seconds: 90.6 s counts as 91 s.
      if ((*task)->StartTime)
        c.duration = FormatDuration(RoundToSecond(now - *(*task)->StartTime));
      else
        L().Warnf("任务 {} 的 StartTime 为空，无法计算持续时间", uuid);
      // The caller's message is used for failure and error only. Success has a fixed text, and an
      // empty message sets no new one.
      if (status == kStatusSuccess)
        c.message = "任务已完成";
      else if (!message.empty())
        c.message = message;
      break;
    default:
      return Fail(fmt::format("无效的任务状态: {}，无法更新", status));
  }
  if (!test_result.empty()) c.test_result = test_result;
  if (!sign_result.empty()) {
    // The comparison is exact: "true" and "false" are understood, while another text such as
    // "True" is recorded as an unknown state.
    c.sign_success = sign_result == "true"    ? "签名成功"
                     : sign_result == "false" ? "签名失败"
                                              : "未知状态";
  } else {
    // Without a signing result, the text depends on whether signing is available: if so, the image
    // was not signed; if not, the signature file has not been uploaded. A running update comes
    // through here as well.
    auto available = imagesign::SigningAvailable();
    if (!available) {
      L().Errorf("获取签名状态失败: {}", available.error());
      return Fail("获取签名状态失败");
    }
    c.sign_success = *available ? "未执行镜像签名" : "镜像签名文件未上传";
  }
  // A "running" update applies only while the task is unfinished, decided by the update itself.
  std::vector<int> only_in;
  if (status == kStatusRunning) only_in = {kStatusPending, kStatusRunning};
  auto changed = StoreUpdateTask(**d, uuid, c, only_in);
  if (!changed) {
    L().Errorf("更新任务状态失败: {}", changed.error());
    return Fail(changed.error());
  }
  // No changed row means that the task finished first. The late report is then ignored and still
  // counts as success.
  if (status == kStatusRunning && *changed == 0)
    L().Warnf("任务 {} 已是完成状态，忽略运行中状态更新", uuid);
  return {};
}

// Removes the manifest list, then the artifacts, and the task's row last. A failure on the way
// leaves the row in place, so the deletion can be asked for again. Returns the build's name.
Result<std::string> DeleteTask(const std::string& uuid) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto task = StoreGetTask(**d, uuid);
  if (!task) return Fail(task.error());
  if (!*task) return Fail("任务不存在", ErrorKind::NotFound);
  // Read before anything is removed, since the name is part of the result and an unreadable build
  // must refuse the deletion while the data is still complete.
  auto b = build::GetBuildByID((*task)->BuildID);
  if (!b) return Fail(Wrapf(b.error(), "获取构建信息失败: {}", b.error()));
  if (!IsFinal((*task)->TaskStatus)) return Fail("当前非完成状态，不允许删除！");
  if (auto r = manifest_list::DeleteManifestListByTaskUUID(uuid); !r) return Fail(r.error());
  if (auto r = artifact::DeleteArtifactsByTaskUUID(uuid); !r) {
    L().Errorf("删除制品数据失败：{}", r.error());
    return Fail(r.error());
  }
  if (auto r = DeleteTaskRow(uuid); !r) return Fail(r.error());
  return b->BuildName;
}

// No deleted row is reported as NotFound, so the second of two simultaneous deletions gets an
// error rather than a success.
Result<void> DeleteTaskRow(const std::string& uuid) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto n = StoreDeleteTask(**d, uuid);
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(fmt::format("任务不存在，UUID: {}", uuid), ErrorKind::NotFound);
  return {};
}

namespace {

// The list arguments as the store takes them: page and size normalised, times parsed.
struct TaskListArgs {
  TaskFilter filter;
  int64_t page = 1;
  int64_t page_size = 10;
};

// Shared by GetTaskListReads and GetTaskList so that both describe the same page. A page size of 0
// becomes 10 and 500 becomes 100; page -3 becomes 1.
Result<TaskListArgs> ListArgs(int64_t page_size, int64_t page, int status,
                              const std::string& trigger_id, int64_t build_id,
                              const std::string& start_time, const std::string& end_time) {
  TaskListArgs a;
  a.page_size = page_size <= 0 ? 10 : std::min<int64_t>(page_size, 100);
  a.page = page <= 0 ? 1 : page;
  a.filter = TaskFilter{build_id, trigger_id, status, std::nullopt, std::nullopt};
  std::string perr;
  // The assignment inside the condition stores the parsed time and tests it at once. An empty text
  // skips the parsing and leaves that bound open.
  if (!start_time.empty() && !(a.filter.start = ParseLocal(start_time, &perr)))
    return Fail(fmt::format("开始时间格式错误: {}", perr), ErrorKind::Invalid);
  if (!end_time.empty() && !(a.filter.end = ParseLocal(end_time, &perr)))
    return Fail(fmt::format("结束时间格式错误: {}", perr), ErrorKind::Invalid);
  return a;
}

}  // namespace

// Builds the page, build and trigger reads of GetTaskList without running them, so a change to
// those reads there has to be made here too. The count is not among them. Invalid arguments give
// an empty list here; GetTaskList reports the error.
std::vector<db::Statement> GetTaskListReads(bool newest_first, int64_t page_size, int64_t page,
                                            int status, const std::string& trigger_id,
                                            int64_t build_id, const std::string& start_time,
                                            const std::string& end_time) {
  auto a = ListArgs(page_size, page, status, trigger_id, build_id, start_time, end_time);
  if (!a) return {};
  auto column = [&](std::string_view c) {
    return StoreListTasksColumnStatement(a->filter, newest_first, a->page, a->page_size, c);
  };
  return {StoreListTasksStatement(a->filter, newest_first, a->page, a->page_size),
          build::GetBuildSummariesInStatement(column("build_id")),
          user::GetUserNamesInStatement(column("trigger_id"), true)};
}

Result<Page<Task>> GetTaskList(bool newest_first, int64_t page_size, int64_t page, int status,
                               const std::string& trigger_id, int64_t build_id,
                               const std::string& start_time, const std::string& end_time) {
  auto args = ListArgs(page_size, page, status, trigger_id, build_id, start_time, end_time);
  if (!args) return Fail(args.error());
  const TaskFilter& f = args->filter;
  auto d = Handle();
  if (!d) return Fail(d.error());

  Page<Task> out;
  // Taken before counting, so the total is filed under the generation in force when the count
  // began. Read afterwards, it could mark an old total as current if a write came in between.
  uint64_t generation = TaskListCounts().Generation();
  // Page, size and order are left out because they do not change the total. Build 7 with status 2
  // and no other filter gives "7||2||".
  std::string key =
      fmt::format("{}|{}|{}|{}|{}", f.build_id, f.trigger_id, f.status,
                  f.start ? EpochSeconds(*f.start) : "", f.end ? EpochSeconds(*f.end) : "");
  if (auto cached = TaskListCounts().Get(key, generation)) {
    out.total = *cached;
  } else {
    auto total = StoreCountTasks(**d, f);
    if (!total) return Fail(total.error());
    out.total = *total;
    TaskListCounts().Put(key, generation, *total);
  }
  auto rows = StoreListTasks(**d, f, newest_first, args->page, args->page_size);
  if (!rows) return Fail(rows.error());

  // The page's builds and triggers, one read each, selected by the page read itself so that
  // all three can travel together (GetTaskListReads). A write between them may shift the page;
  // then the two are asked again for this page's own ids.
  std::map<int64_t, std::optional<build::BuildSummary>> builds;
  // An id present with an empty value counts as answered: the item's name stays blank and no
  // second read is made. Only an id missing from a map leads to asking again.
  std::map<std::string, std::optional<std::string>> names;
  if (!rows->empty()) {
    auto column = [&](std::string_view c) {
      return StoreListTasksColumnStatement(f, newest_first, args->page, args->page_size, c);
    };
    auto found_builds = build::GetBuildSummariesIn(column("build_id"));
    auto found_names = user::GetUserNamesIn(column("trigger_id"), true);
    auto covers = [&] {
      for (const auto& t : *rows)
        if (!found_builds->contains(t.BuildID) || !found_names->contains(t.TriggerID)) return false;
      return true;
    };
    // covers() dereferences both results, so they are tested first; a failed read is not repeated
    // here.
    if (found_builds && found_names && !covers()) {
      std::vector<int64_t> build_ids;
      std::vector<std::string> trigger_ids;
      for (const auto& t : *rows) {
        build_ids.push_back(t.BuildID);
        trigger_ids.push_back(t.TriggerID);
      }
      found_builds =
          build::GetBuildSummariesIn({"SELECT unnest($1::bigint[])", {db::IntArray(build_ids)}});
      found_names =
          user::GetUserNamesIn({"SELECT unnest($1::text[])", {db::TextArray(trigger_ids)}}, true);
    }
    // A failed lookup of builds or names does not fail the list. The page is still returned, with
    // those fields blank.
    if (found_builds)
      builds = std::move(*found_builds);
    else
      L().Errorf("获取构建信息错误: {}", found_builds.error());
    if (found_names)
      names = std::move(*found_names);
    else
      L().Errorf("获取触发者名称错误:{}", found_names.error());
  }
  for (const auto& t : *rows) {
    Task item;
    item.TaskStatus = t.TaskStatus;
    item.StartTime = TimeText(t.StartTime);
    item.EndTime = TimeText(t.EndTime);
    item.Duration = t.Duration;
    item.TaskID = t.UUID;
    item.BuildID = t.BuildID;
    if (auto it = builds.find(t.BuildID); it != builds.end() && it->second) {
      item.BuildName = it->second->BuildName;
      item.Architectures = it->second->Architectures;
    }
    if (auto it = names.find(t.TriggerID); it != names.end() && it->second)
      item.TriggerName = *it->second;
    else
      L().Errorf("获取触发者名称错误:{}", "账户不存在");
    out.items.push_back(std::move(item));
  }
  return out;
}

// Stricter than the list: an unreadable trigger, artifact list or artifact detail fails the whole
// answer. Details are read one by one, and a task without artifacts gets an empty list.
Result<TaskDetailResponse> GetTaskDetailInfo(const std::string& uuid) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto task = StoreGetTask(**d, uuid);
  if (!task) return Fail(task.error());
  if (!*task) return Fail("任务不存在", ErrorKind::NotFound);
  auto trigger = user::GetUserByUUID((*task)->TriggerID, true);
  if (!trigger) return Fail(Wrapf(trigger.error(), "获取任务触发者失败：{}", trigger.error()));
  auto artifacts = artifact::GetArtifactByTaskUUID(uuid);
  if (!artifacts) return Fail(Wrapf(artifacts.error(), "获取制品记录失败: {}", artifacts.error()));
  TaskDetailResponse out;
  out.SignSuccess = (*task)->SignSuccess;
  out.TestResult = (*task)->TestResult;
  out.TaskStatus = (*task)->TaskStatus;
  out.TaskMessage = (*task)->Message;
  out.Trigger = trigger->Name;
  for (const auto& a : *artifacts) {
    auto detail = artifact::GetArtifactDetailByID(a.DetailID);
    if (!detail) return Fail(Wrapf(detail.error(), "查询制品详情失败: {}", detail.error()));
    // The initialiser is positional, so its order has to follow the fields of the response's
    // detail type.
    out.ArtifactDetails.push_back({detail->Architecture, detail->BuildLogUUID,
                                   detail->TestReportUUID, detail->WholeRpmListUUID,
                                   detail->ImageManifestUUID, detail->ImageConfigUUID,
                                   detail->ScanReportUUID});
  }
  return out;
}

// An absent connection, a failed read and a missing row all come back as nullopt; only the failed
// read is logged.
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
  auto d = Handle();
  if (!d) return Fail(d.error());
  return StoreListTasksByBuild(**d, build_id);
}

Result<std::map<int64_t, BuildTaskSummary>> GetBuildTaskSummaries(
    const std::vector<int64_t>& build_ids) {
  // unnest turns the array parameter into rows, so {3, 5} becomes a one-column result with 3 and
  // 5, the form GetBuildTaskSummariesIn accepts as its source of ids.
  return GetBuildTaskSummariesIn({"SELECT unnest($1::bigint[])", {db::IntArray(build_ids)}});
}

Result<std::map<int64_t, BuildTaskSummary>> GetBuildTaskSummariesIn(
    const db::Statement& build_ids) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  return StoreBuildTaskSummariesIn(**d, build_ids);
}

db::Statement GetBuildTaskSummariesInStatement(const db::Statement& build_ids) {
  return StoreBuildTaskSummariesInStatement(build_ids);
}

Result<std::vector<TaskTriggerList>> GetTriggerList() {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto ids = StoreDistinctTriggerIDs(**d);
  if (!ids) return Fail(ids.error());
  std::vector<TaskTriggerList> out;
  if (ids->empty()) {
    L().Debug("任务触发者列表为空");
    return out;
  }
  auto names = user::GetUserNamesByUUIDs(*ids, true);
  if (!names) return Fail(names.error());
  for (const auto& id : *ids) {
    auto it = names->find(id);
    // One trigger without an account fails the whole list, whereas GetTaskList logs the same case
    // and leaves the name blank.
    if (it == names->end()) return Fail(Error("账户不存在", ErrorKind::NotFound));
    out.push_back({id, it->second});
  }
  return out;
}

Result<std::map<int, int64_t>> CountTasksByStatus() {
  constexpr auto kAfterWrites = std::chrono::seconds(5);
  constexpr auto kAtMost = std::chrono::minutes(1);
  static std::mutex mu;  // one count at a time: scrapes arriving meanwhile get its result
  static std::optional<std::map<int, int64_t>> counts;
  static uint64_t generation = 0;
  static std::chrono::steady_clock::time_point counted_at;
  static db::Database* counted_in = nullptr;  // another database (tests open many) counts anew
  std::lock_guard lock(mu);
  auto d = Handle();
  if (!d) return Fail(d.error());
  // Time and generation are taken before the count. A write during it therefore makes the stored
  // generation outdated, and the shorter limit applies to the result.
  auto now = std::chrono::steady_clock::now();
  uint64_t current = TaskListCounts().Generation();
  // Counts are reused for up to a minute while the generation stands still, and for five seconds
  // once it has moved. Counted at 0 s with a write at 2 s, a call at 3 s gets the old counts and
  // one at 6 s counts anew.
  if (counts && counted_in == *d && now - counted_at < kAtMost &&
      (current == generation || now - counted_at < kAfterWrites))
    return *counts;
  auto fresh = StoreCountTasksByStatus(**d);
  // An error leaves the previous counts in place, and the next call judges them by the same
  // limits.
  if (!fresh) return Fail(fresh.error());
  counts = std::move(*fresh);
  generation = current;
  counted_at = now;
  counted_in = *d;
  return *counts;
}

std::string_view StatusName(int status) {
  switch (status) {
    case kStatusPending: return "pending";
    case kStatusRunning: return "running";
    case kStatusSuccess: return "success";
    case kStatusFailure: return "failure";
    case kStatusError: return "error";
    default: return "unknown";
  }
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
  // Totals remembered from another database (tests open many) are not this one's.
  TaskListCounts().Changed();
  // The clock is process-wide: status updates use that of the service initialised last, so it must
  // live as long as they can happen.
  g_clock.store(clock_ ? clock_ : &SystemTime());
  Dispatch previous;
  {
    std::lock_guard lock(g_dispatch_mu);
    previous = g_dispatch;
    g_dispatch = {std::make_shared<DispatchPool>(kDispatchThreads, kDispatchQueue), ci_};
  }
  // Stopped outside the lock, because a dispatch thread that is just ending its task, or a new
  // submission, must not be held up behind g_dispatch_mu.
  if (previous.pool) previous.pool->Stop();
  return {};
}

TaskService::TaskService(ci::BuildTrigger* ci, const Clock* clock, TaskServiceDeps deps)
    : Service(NewLogger("task"), "task service"),
      ci_(ci),
      clock_(clock ? clock : &SystemTime()),
      deps_(std::move(deps)) {
  // Uses the member clock_, where a null argument has already been replaced by the system clock.
  FinishContext ctx{deps_.registry_clients, clock_, deps_.push_event};
  // Must be owned by a shared pointer: Launch takes weak_from_this for its callbacks, and without
  // such an owner that pointer would be empty and each delivery refused.
  pipeline_ = std::make_shared<TaskPipeline>(
      deps_.pipeline ? *deps_.pipeline : PipelineOptions{}, std::move(ctx));
}

// Stops explicitly, since a callback in progress may hold the pipeline for a moment longer and its
// destructor would then run later.
TaskService::~TaskService() { pipeline_->Stop(); }

Result<void> TaskService::Launch() {
  L().Info("launching task service");
  // Without an MQ section the topics come from a default MQConfig; the pipeline does not use them
  // when it has no subscriber.
  MQConfig mq = GetConfig().MQ.value_or(MQConfig{});
  if (auto r = pipeline_->Launch(deps_.messages, mq.StatusTopic, mq.DataTopic); !r)
    L().Fatalf("rocketmq.SubscribeTopic err:{}", r.error());
  return {};
}

Result<void> TaskService::Stop() {
  L().Info("stopping task service");
  pipeline_->Stop();
  // The stopped pool stays in g_dispatch. A task created afterwards is refused by it and ends in
  // error through SubmitDispatch, until a new Init installs another pool.
  Dispatch dispatch = CurrentDispatch();
  if (dispatch.pool) {
    size_t dropped = dispatch.pool->Stop();
    if (dropped) L().Warnf("服务停止，{} 个任务未下发", dropped);
  }
  return {};
}

}  // namespace tamri::task
