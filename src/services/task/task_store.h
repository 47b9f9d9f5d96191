// The `task` table and its statements.
#pragma once

#include <optional>
#include <vector>

#include "db/db.h"
#include "services/task/task_service.h"

namespace tamri::task {

db::TableSpec TaskTable();

// Inserts the row (created_at and updated_at from the database clock) and fills id and times.
Result<void> StoreCreateTask(db::Executor& d, TaskDAO& row);
// nullopt when no row has the UUID.
Result<std::optional<TaskDAO>> StoreGetTask(db::Executor& d, const std::string& uuid);
// Newest created_at first.
Result<std::vector<TaskDAO>> StoreListTasksByBuild(db::Executor& d, int64_t build_id);

}  // namespace tamri::task
