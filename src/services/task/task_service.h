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
#include "clients/mq/subscriber.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/page.h"
#include "core/service.h"
#include "core/timefmt.h"
#include "db/db.h"
#include "services/task/task_webhook.h"
#include "services/user/user_service.h"

namespace tamri::registry_client {
class ClientFactory;
}

namespace tamri::task {

struct PipelineOptions;
class TaskPipeline;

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
// The reads of GetTaskList with the same arguments (the page, its builds, its triggers), to be
// sent ahead with the session check; none when the times do not parse.
std::vector<db::Statement> GetTaskListReads(bool newest_first, int64_t page_size, int64_t page,
                                            int status, const std::string& trigger_id,
                                            int64_t build_id, const std::string& start_time,
                                            const std::string& end_time);
Result<TaskDetailResponse> GetTaskDetailInfo(const std::string& uuid);
// The task with that UUID; none when no row has it (lookup errors are logged and give none).
std::optional<TaskDAO> GetTaskByUUID(const std::string& uuid);
// Every task of the build, newest created_at first.
Result<std::vector<TaskDAO>> GetTaskListByBuildID(int64_t build_id);
// For the build list: per build id the newest task's status (0 without tasks) and whether any
// task succeeded, in one read; every id is a key.
Result<std::map<int64_t, BuildTaskSummary>> GetBuildTaskSummaries(
    const std::vector<int64_t>& build_ids);
// The same for the ids that `build_ids` selects (a statement with one bigint column, such as a
// column of the build list's page); GetBuildTaskSummariesInStatement is the read itself, for
// sending it ahead.
Result<std::map<int64_t, BuildTaskSummary>> GetBuildTaskSummariesIn(const db::Statement& build_ids);
db::Statement GetBuildTaskSummariesInStatement(const db::Statement& build_ids);
Result<std::vector<TaskTriggerList>> GetTriggerList();
// Sets the task's status with the fields that go with it (times, duration, message, test and
// signing outcome). A "running" update (2) changes only a task that is still pending or
// running: a late or repeated message never reopens a finished task.
Result<void> updateTaskStatus(const std::string& uuid, int status, const std::string& message,
                              const std::string& test_result, const std::string& sign_result);

// Tasks per status value, for the metrics. The table is counted again only when a task was
// written since the last count and that count is 5 seconds old, or when it is a minute old;
// in between the last count is returned, so frequent scrapes cost no reads.
Result<std::map<int, int64_t>> CountTasksByStatus();
// The name of a status value in the metrics: "pending", "running", "success", "failure",
// "error", else "unknown".
std::string_view StatusName(int status);

// What the task service's message processing and completion reach besides the database.
struct TaskServiceDeps {
  // The broker subscription of the status and data topics; none: no reports are received.
  mq::Subscriber* messages = nullptr;
  // Makes the registry clients of the completion's image reads.
  std::shared_ptr<registry_client::ClientFactory> registry_clients;
  // The webhook event queue; none: events are logged and dropped.
  PushEventFunc push_event;
  // Intervals, capacities and pool sizes; none: the defaults.
  std::shared_ptr<const PipelineOptions> pipeline;
};

class TaskService : public Service {
 public:
  // `ci`: where dispatch starts the CI job (none: every dispatch fails); `clock`: the time of
  // start and end stamps and of the time-out check.
  explicit TaskService(ci::BuildTrigger* ci = nullptr, const Clock* clock = &SystemTime(),
                       TaskServiceDeps deps = {});
  ~TaskService() override;
  std::string Name() const override { return "TaskService"; }
  // Migrates `task` and installs the dispatch pool and the clock for the functions above.
  Result<void> Init() override;
  // Starts the archive worker, the time-out monitor and the message processing, and subscribes
  // the status and data topics.
  Result<void> Launch() override;
  // Refuses further deliveries, ends the message processing and the monitors, ends every
  // dispatch wait (the CI queue) and drops dispatches not yet started.
  Result<void> Stop() override;

  // The message processing and completion (tests).
  TaskPipeline& pipeline() { return *pipeline_; }

 private:
  ci::BuildTrigger* ci_;
  const Clock* clock_;
  TaskServiceDeps deps_;
  std::shared_ptr<TaskPipeline> pipeline_;
};

}  // namespace tamri::task
