// Build tasks: the `task` rows, the status values, task creation with its hand-over to the CI
// job, the reads of the handlers and of other domains, status updates, deletion, and the service
// lifecycle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/ci/build_trigger.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/page.h"
#include "core/service.h"
#include "core/timefmt.h"
#include "db/db.h"
#include "services/user/user_service.h"

namespace tamri::task {

// Task status values: 1 and 2 are unfinished, 3 to 5 final.
inline constexpr int kStatusPending = 1;
inline constexpr int kStatusRunning = 2;
inline constexpr int kStatusSuccess = 3;
inline constexpr int kStatusFailure = 4;
inline constexpr int kStatusError = 5;

inline bool IsFinal(int status) { return status >= kStatusSuccess && status <= kStatusError; }

// The refusal of a new task while the build has an unfinished one. Automatic rebuilds recognise
// it (test with Error::Has(kRunningTaskTag)).
inline constexpr const char* kRunningTaskMessage = "存在同一构建其他正在进行中任务，请等待其完成";
inline constexpr std::string_view kRunningTaskTag = "task_running";

// A row of `task`. Unset times stay nullopt (NULL).
struct TaskDAO {
  int64_t ID = 0;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  std::string UUID;
  int TaskStatus = 0;
  std::string TriggerID;
  int64_t BuildID = 0;
  std::optional<TimePoint> StartTime;
  std::optional<TimePoint> EndTime;
  std::string Duration;
  std::string Message;
  std::string TestResult;
  std::string SignSuccess;
};

// A task list item.
struct Task {
  int TaskStatus = 0;
  std::string StartTime;  // "2024-03-05 14:07:09", empty when unset
  std::string EndTime;
  std::string Duration;
  std::string BuildName;
  std::string TriggerName;
  std::string TaskID;
  int64_t BuildID = 0;
  std::vector<std::string> Architectures;
};

struct TaskArtifactDetail {
  std::string Arch;
  std::string BuildLogUUID;
  std::string TestReportUUID;
  std::string WholeRpmListUUID;
  std::string ImageManifestUUID;
  std::string ImageConfigUUID;
  std::string ScanReportUUID;
};

struct TaskDetailResponse {
  std::string SignSuccess;
  std::string TestResult;
  int TaskStatus = 0;
  std::string TaskMessage;
  std::string Trigger;
  std::vector<TaskArtifactDetail> ArtifactDetails;
};

struct TaskTriggerList {
  std::string TriggerUUID;
  std::string Trigger;
};

// What the build list shows of a build's tasks.
struct BuildTaskSummary {
  int LatestStatus = 0;     // status of the newest task
  bool AnySuccess = false;  // some task reached status 3
};

// Creates a pending task of the build for the user (only UUID and display name are read),
// records the audit entry and hands the CI parameters to the dispatch pool; the CI hand-over
// happens after the call returns. Concurrent calls for one build leave at most one unfinished
// task; the others fail with kRunningTaskMessage.
Result<void> CreateTask(int64_t build_id, const user::User& u);
// Deletes a finished task with its manifest lists and artifacts; returns its build's name.
Result<std::string> DeleteTask(const std::string& uuid);
// Removes the row whatever its status (build deletion): "任务不存在，UUID: %s" when missing.
Result<void> DeleteTaskRow(const std::string& uuid);
// One page of tasks; page and size are normalised, times are "YYYY-MM-DD HH:MM:SS" local.
Result<Page<Task>> GetTaskList(bool newest_first, int64_t page_size, int64_t page, int status,
                               const std::string& trigger_id, int64_t build_id,
                               const std::string& start_time, const std::string& end_time);
// The page read of GetTaskList with the same arguments, to be sent ahead with the session check;
// none (empty SQL) when the times do not parse.
db::Statement GetTaskListStatement(bool newest_first, int64_t page_size, int64_t page, int status,
                                   const std::string& trigger_id, int64_t build_id,
                                   const std::string& start_time, const std::string& end_time);
Result<TaskDetailResponse> GetTaskDetailInfo(const std::string& uuid);
// The task with that UUID; none when no row has it (lookup errors are logged and give none).
std::optional<TaskDAO> GetTaskByUUID(const std::string& uuid);
// Every task of the build, newest created_at first.
Result<std::vector<TaskDAO>> GetTaskListByBuildID(int64_t build_id);
// For the build list: per build id the newest task's status and whether any task succeeded, in
// one read; builds without tasks are absent.
Result<std::map<int64_t, BuildTaskSummary>> GetBuildTaskSummaries(
    const std::vector<int64_t>& build_ids);
// The read of GetBuildTaskSummaries, to be sent ahead with other reads (db::Database::Prefetch).
db::Statement GetBuildTaskSummariesStatement(const std::vector<int64_t>& build_ids);
Result<std::vector<TaskTriggerList>> GetTriggerList();
// Sets the task's status with the fields that go with it (times, duration, message, test and
// signing outcome). A "running" update (2) changes only a task that is still pending or
// running: a late or repeated message never reopens a finished task.
Result<void> updateTaskStatus(const std::string& uuid, int status, const std::string& message,
                              const std::string& test_result, const std::string& sign_result);

class TaskService : public Service {
 public:
  // `ci`: where dispatch starts the CI job (none: every dispatch fails); `clock`: the time of
  // start and end stamps.
  explicit TaskService(ci::BuildTrigger* ci = nullptr, const Clock* clock = &SystemTime())
      : Service(NewLogger("task"), "task service"), ci_(ci), clock_(clock) {}
  std::string Name() const override { return "TaskService"; }
  // Migrates `task` and installs the dispatch pool and the clock for the functions above.
  Result<void> Init() override;
  // Ends every dispatch wait (the CI queue) and drops dispatches not yet started.
  Result<void> Stop() override;

 private:
  ci::BuildTrigger* ci_;
  const Clock* clock_;
};

}  // namespace tamri::task
