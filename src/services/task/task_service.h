// Build tasks: the `task` rows, the status values and the operations other domains call on
// them, and the service lifecycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/service.h"
#include "core/timefmt.h"

namespace tamri::task {

// Task status values: 1 and 2 are unfinished, 3 to 5 final.
inline constexpr int kStatusPending = 1;
inline constexpr int kStatusRunning = 2;
inline constexpr int kStatusSuccess = 3;
inline constexpr int kStatusFailure = 4;
inline constexpr int kStatusError = 5;

inline bool IsFinal(int status) { return status >= kStatusSuccess && status <= kStatusError; }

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

// The task with that UUID; none when no row has it (lookup errors are logged and give none).
std::optional<TaskDAO> GetTaskByUUID(const std::string& uuid);
// Every task of the build, newest created_at first.
Result<std::vector<TaskDAO>> GetTaskListByBuildID(int64_t build_id);

class TaskService : public Service {
 public:
  TaskService() : Service(NewLogger("task"), "task service") {}
  std::string Name() const override { return "TaskService"; }
  // Migrates `task`.
  Result<void> Init() override;
};

}  // namespace tamri::task
