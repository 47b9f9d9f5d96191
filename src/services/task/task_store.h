// The `task` table and its statements.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/count_cache.h"
#include "db/db.h"
#include "services/task/task_service.h"

namespace tamri::task {

db::TableSpec TaskTable();

// Totals of the task list. Every write below marks it changed once the write is committed.
CountCache& TaskListCounts();

// Inserts the row (created_at and updated_at from the database clock) and fills id and times.
Result<void> StoreCreateTask(db::Executor& d, TaskDAO& row);
// Inserts the row unless the build has a task in status 1 or 2; concurrent calls for one build
// take turns (a transaction-scoped advisory lock on the build id), so at most one of them
// inserts. Returns false when an unfinished task was found.
Result<bool> StoreCreateTaskIfIdle(db::Database& d, TaskDAO& row);
// nullopt when no row has the UUID.
Result<std::optional<TaskDAO>> StoreGetTask(db::Executor& d, const std::string& uuid);
// Newest created_at first.
Result<std::vector<TaskDAO>> StoreListTasksByBuild(db::Executor& d, int64_t build_id);
// Number of tasks of the build whose status is in `statuses`.
Result<int64_t> StoreCountTasksInStatus(db::Executor& d, int64_t build_id,
                                        const std::vector<int>& statuses);

// Number of tasks per status value (a missing status counts as 0).
Result<std::map<int, int64_t>> StoreCountTasksByStatus(db::Executor& d);

// The columns a status update writes; absent ones stay as they are. updated_at is always set.
struct TaskChanges {
  int status = 0;
  std::optional<TimePoint> start_time;
  std::optional<TimePoint> end_time;
  std::optional<std::string> duration;
  std::optional<std::string> message;
  std::optional<std::string> test_result;
  std::optional<std::string> sign_success;
};
// Updates the row; with `only_in` non-empty only while its status is one of those. Returns the
// number of rows changed.
Result<int64_t> StoreUpdateTask(db::Executor& d, const std::string& uuid, const TaskChanges& c,
                                const std::vector<int>& only_in = {});
// Unfinished tasks (status 1 or 2) last updated before `cutoff` with id above `after_id`,
// ascending by id, at most `limit` (the time-out check, FindTasks).
Result<std::vector<TaskDAO>> StoreFindTimedOutTasks(db::Executor& d, TimePoint cutoff,
                                                    int64_t after_id, int64_t limit);
// Removes the row permanently; returns the number of rows removed.
Result<int64_t> StoreDeleteTask(db::Executor& d, const std::string& uuid);

// The list filters (buildQuery): each applies when set.
struct TaskFilter {
  int64_t build_id = 0;
  std::string trigger_id;
  int status = 0;
  std::optional<TimePoint> start;
  std::optional<TimePoint> end;
};
// Count of the matching tasks.
Result<int64_t> StoreCountTasks(db::Executor& d, const TaskFilter& f);
// One page of the matching tasks, highest id first (or lowest first); the statement alone is
// for sending it ahead.
db::Statement StoreListTasksStatement(const TaskFilter& f, bool newest_first, int64_t page,
                                      int64_t page_size);
// One column ("build_id" or "trigger_id") of that page, for other domains' reads about it.
db::Statement StoreListTasksColumnStatement(const TaskFilter& f, bool newest_first, int64_t page,
                                            int64_t page_size, std::string_view column);
Result<std::vector<TaskDAO>> StoreListTasks(db::Executor& d, const TaskFilter& f, bool newest_first,
                                            int64_t page, int64_t page_size);
// Distinct trigger_id values, in text order.
Result<std::vector<std::string>> StoreDistinctTriggerIDs(db::Executor& d);
// Per build id that `build_ids` (one bigint column, its own parameters) selects: the status of
// its newest task (by created_at; 0 without tasks) and whether any task succeeded. The statement
// alone is for sending it ahead.
db::Statement StoreBuildTaskSummariesInStatement(const db::Statement& build_ids);
Result<std::map<int64_t, BuildTaskSummary>> StoreBuildTaskSummariesIn(
    db::Executor& d, const db::Statement& build_ids);

}  // namespace tamri::task
