// The `task` table and its statements.
#include "services/task/task_store.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "db/page_bounds.h"

namespace tamri::task {
namespace {

// Builds and runs the SQL that creates, reads, updates, counts and deletes rows of `task`, and
// declares the table's columns and indexes. Reads of whole rows share one column list and one row
// decoder, while the list page and its total share one filter builder, so both see the same rows.
// Creation goes through a per-build lock, a count of unfinished tasks and the insert, all in one
// transaction. Statement builders can also return SQL unexecuted, to be sent ahead or nested in
// another query. Writes report to a process-wide count cache, so that list totals kept there can
// be noticed as outdated.
constexpr const char* kColumns =
    "id, created_at, updated_at, uuid, COALESCE(task_status, 0), trigger_id, build_id, "
    "start_time, end_time, COALESCE(duration, ''), COALESCE(message, ''), "
    "COALESCE(test_result, ''), COALESCE(sign_success, '')";

// Keeps NULL apart from a real time: an unset start or end becomes nullopt and the column is not
// read as a time.
std::optional<TimePoint> OptTime(const db::Rows& r, int i, int col) {
  if (r.IsNull(i, col)) return std::nullopt;
  return r.Time(i, col);
}

// Reads by position, so the indexes 0 to 12 must follow the order of kColumns; inserting a column
// there shifts every later index here. Only the two optional times are tested for NULL, because
// the list already turns a NULL status into 0 and NULL texts into ''.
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

// Gives the statuses as one array parameter for `= ANY(...)`, so the SQL text stays the same for
// any number of them. The fallback `{}` is an empty array, which matches no row.
std::string StatusList(const std::vector<int>& statuses) {
  std::vector<int64_t> v(statuses.begin(), statuses.end());
  return db::IntArray(v).value.value_or("{}");
}

// The WHERE clause of the list filters; parameters are appended to `params`.
std::string Where(const TaskFilter& f, db::Params& params) {
  std::vector<std::string> conds{"deleted_at IS NULL"};
  // The parameter is pushed first, so params.size() is its own 1-based placeholder number, also
  // when `params` already holds entries. With build_id 7 and status 3 on empty params the result
  // is "deleted_at IS NULL AND build_id = $1 AND task_status = $2".
  auto add = [&](const char* cond, db::Param p) {
    params.push_back(std::move(p));
    conds.push_back(fmt::format(fmt::runtime(cond), params.size()));
  };
  if (f.build_id != 0) add("build_id = ${}", f.build_id);
  if (!f.trigger_id.empty()) add("trigger_id = ${}", f.trigger_id);
  // Zero and negative statuses mean no status filter, so rows with a NULL or 0 status are then
  // included.
  if (f.status > 0) add("task_status = ${}", f.status);
  // Both bounds are inclusive, and either may be given alone for a range open on the other side.
  if (f.start && f.end) {
    add("created_at >= to_timestamp(${}::float8)", EpochSeconds(*f.start));
    add("created_at <= to_timestamp(${}::float8)", EpochSeconds(*f.end));
  } else if (f.start) {
    add("created_at >= to_timestamp(${}::float8)", EpochSeconds(*f.start));
  } else if (f.end) {
    add("created_at <= to_timestamp(${}::float8)", EpochSeconds(*f.end));
  }
  return Join(conds, " AND ");
}

}  // namespace

// One cache for the whole process, constructed on first use. Each write to the table must call
// Changed() on it.
CountCache& TaskListCounts() {
  static CountCache cache;
  return cache;
}

db::TableSpec TaskTable() {
  return {
      "task",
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
       {"idx_task_build_id", {"build_id", "id"}},
       // The build list: each build's newest task and whether one succeeded, from the index.
       {"idx_task_build_latest",
        {"build_id", "created_at", "id"},
        false,
        "",
        "",
        "deleted_at IS NULL",
        {"task_status"}},
       {"idx_task_build_status", {"build_id", "task_status"}, false, "", "", "deleted_at IS NULL"},
       {"idx_task_trigger_id", {"trigger_id", "id"}},
       {"idx_task_status", {"task_status", "id"}}}};
}

// Writes only the fields of a new task; times, duration and outcomes stay NULL. The id and both
// timestamps come from the database and are copied back into `row`. Within a transaction now() is
// the transaction's start time.
Result<void> StoreCreateTask(db::Executor& d, TaskDAO& row) {
  auto r = d.Exec(
      "INSERT INTO task (created_at, updated_at, uuid, task_status, trigger_id, build_id, "
      "message) VALUES (now(), now(), $1, $2, $3, $4, $5) RETURNING id, created_at, updated_at",
      {row.UUID, row.TaskStatus, row.TriggerID, row.BuildID, row.Message});
  if (!r) return Fail(r.error());
  row.ID = r->Int(0, 0);
  row.CreatedAt = r->Time(0, 1);
  row.UpdatedAt = r->Time(0, 2);
  TaskListCounts().Changed();
  return {};
}

// True means the task was created, false that the build already has a pending or running one;
// database failures are errors, not false. If the commit fails, `row` may already carry an id that
// no stored row has.
Result<bool> StoreCreateTaskIfIdle(db::Database& d, TaskDAO& row) {
  auto tx = d.Begin();
  if (!tx) return Fail(tx.error());
  // Serialises creation per build until the transaction ends. Without it two callers could both
  // count zero unfinished tasks and both insert. The count must come after the lock, so that a
  // caller who waited sees the row the previous holder committed. Builds whose hashes collide
  // merely wait for each other.
  if (auto r =
          tx->Exec("SELECT pg_advisory_xact_lock(hashtext('task_create'), hashint8($1::bigint))",
                   {row.BuildID});
      !r)
    return Fail(r.error());
  auto running = StoreCountTasksInStatus(*tx, row.BuildID, {kStatusPending, kStatusRunning});
  if (!running) return Fail(running.error());
  if (*running > 0) return false;
  if (auto r = StoreCreateTask(*tx, row); !r) return Fail(r.error());
  if (auto r = tx->Commit(); !r) return Fail(r.error());
  // StoreCreateTask already signalled the change, but before the commit, when other connections
  // could not see the row and might have counted without it. This second call marks such a count
  // as outdated too.
  TaskListCounts().Changed();
  return true;
}

// An unknown UUID is a successful result holding nullopt, so callers must check both the error and
// the optional.
Result<std::optional<TaskDAO>> StoreGetTask(db::Executor& d, const std::string& uuid) {
  auto r = d.Exec(
      fmt::format("SELECT {} FROM task WHERE uuid = $1 AND deleted_at IS NULL LIMIT 1", kColumns),
      {uuid});
  if (!r) return Fail(r.error());
  if (r->empty()) return std::optional<TaskDAO>();
  return std::optional<TaskDAO>(FromRow(*r, 0));
}

// The id breaks ties between equal created_at values, which keeps the order stable and agrees with
// the choice of the newest task in the build summaries.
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

// Takes any executor, so the creation check can run it inside its own transaction, under the lock.
Result<int64_t> StoreCountTasksInStatus(db::Executor& d, int64_t build_id,
                                        const std::vector<int>& statuses) {
  auto r = d.Exec(
      "SELECT count(*) FROM task WHERE build_id = $1 AND task_status = ANY($2::integer[]) "
      "AND deleted_at IS NULL",
      {build_id, StatusList(statuses)});
  if (!r) return Fail(r.error());
  return r->Int(0, 0);
}

// Changes only the fields set in `c`; status 0 means unchanged, while a text that is set but empty
// overwrites the column. Status 2 with a message and only_in {1, 2} gives "SET updated_at = now(),
// task_status = $2, message = $3 WHERE uuid = $1 ... ANY($4::integer[])". A result of 0 means
// either no such task or a status outside `only_in`.
Result<int64_t> StoreUpdateTask(db::Executor& d, const std::string& uuid, const TaskChanges& c,
                                const std::vector<int>& only_in) {
  db::Params params{uuid};
  // Set on every update, even one without other changes, which restarts the time-out period that
  // StoreFindTimedOutTasks measures.
  std::vector<std::string> sets{"updated_at = now()"};
  // `value` is the SQL of the new value around the parameter's placeholder.
  auto add = [&](const char* col, db::Param p, const char* value = "${}") {
    params.push_back(std::move(p));
    sets.push_back(fmt::format("{} = {}", col, fmt::format(fmt::runtime(value), params.size())));
  };
  if (c.status != 0) add("task_status", c.status);
  if (c.start_time) add("start_time", EpochSeconds(*c.start_time), "to_timestamp(${}::float8)");
  if (c.end_time) add("end_time", EpochSeconds(*c.end_time), "to_timestamp(${}::float8)");
  if (c.duration) add("duration", *c.duration);
  if (c.message) add("message", *c.message);
  if (c.test_result) add("test_result", *c.test_result);
  if (c.sign_success) add("sign_success", *c.sign_success);
  std::string sql =
      fmt::format("UPDATE task SET {} WHERE uuid = $1 AND deleted_at IS NULL", Join(sets, ", "));
  // The status condition is part of the UPDATE itself, so no other writer can finish the task
  // between a check and the write.
  if (!only_in.empty()) {
    params.push_back(StatusList(only_in));
    sql += fmt::format(" AND task_status = ANY(${}::integer[])", params.size());
  }
  auto r = d.Exec(sql, params);
  if (!r) return Fail(r.error());
  TaskListCounts().Changed();
  return r->affected();
}

// Returns unfinished tasks in id order, in batches: pass the last returned ID as `after_id` to
// continue. With limit 2 and matches 4, 7 and 9, after_id 0 gives 4 and 7, then after_id 7 gives
// 9. Rows handled or skipped in between do not shift the next batch, as an offset would.
Result<std::vector<TaskDAO>> StoreFindTimedOutTasks(db::Executor& d, TimePoint cutoff,
                                                    int64_t after_id, int64_t limit) {
  auto r = d.Exec(fmt::format("SELECT {} FROM task WHERE deleted_at IS NULL AND task_status IN "
                              "(1, 2) AND updated_at < to_timestamp($1::float8) AND id > $2 "
                              "ORDER BY id LIMIT $3",
                              kColumns),
                  {EpochSeconds(cutoff), after_id, limit});
  if (!r) return Fail(r.error());
  std::vector<TaskDAO> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(FromRow(*r, i));
  return out;
}

// Removes the row physically, with no test of status or deleted_at; 0 means the UUID was not
// found.
Result<int64_t> StoreDeleteTask(db::Executor& d, const std::string& uuid) {
  auto r = d.Exec("DELETE FROM task WHERE uuid = $1", {uuid});
  if (!r) return Fail(r.error());
  TaskListCounts().Changed();
  return r->affected();
}

Result<int64_t> StoreCountTasks(db::Executor& d, const TaskFilter& f) {
  db::Params params;
  std::string where = Where(f, params);
  auto r = d.Exec("SELECT count(*) FROM task WHERE " + where, params);
  if (!r) return Fail(r.error());
  return r->Int(0, 0);
}

// Where must run before PageBounds, as both append to st.params and the placeholder numbers follow
// that order. Sorting is by id, which is unique, so rows do not change places between pages.
db::Statement StoreListTasksStatement(const TaskFilter& f, bool newest_first, int64_t page,
                                      int64_t page_size) {
  db::Statement st;
  std::string where = Where(f, st.params);
  std::string bounds = db::PageBounds(st.params, page, page_size);
  st.sql = fmt::format("SELECT {} FROM task WHERE {} ORDER BY id {} {}", kColumns, where,
                       newest_first ? "DESC" : "ASC", bounds);
  return st;
}

db::Statement StoreListTasksColumnStatement(const TaskFilter& f, bool newest_first, int64_t page,
                                            int64_t page_size, std::string_view column) {
  db::Statement st = StoreListTasksStatement(f, newest_first, page, page_size);
  // The column name cannot be a parameter, so it is chosen from two literals and the caller's text
  // never enters the SQL; anything but "trigger_id" selects build_id. The inner query keeps its
  // filters, order and bounds, so the values are those of exactly that page, repeats included.
  st.sql = fmt::format("SELECT {} FROM ({}) AS page",
                       column == "trigger_id" ? "trigger_id" : "build_id", st.sql);
  return st;
}

Result<std::vector<TaskDAO>> StoreListTasks(db::Executor& d, const TaskFilter& f, bool newest_first,
                                            int64_t page, int64_t page_size) {
  db::Statement st = StoreListTasksStatement(f, newest_first, page, page_size);
  auto r = d.Exec(st.sql, st.params);
  if (!r) return Fail(r.error());
  std::vector<TaskDAO> out;
  out.reserve(r->size());
  for (int i = 0; i < r->size(); ++i) out.push_back(FromRow(*r, i));
  return out;
}

// A NULL status is counted together with 0. Statuses that no task has are absent from the map
// rather than 0.
Result<std::map<int, int64_t>> StoreCountTasksByStatus(db::Executor& d) {
  auto r = d.Exec(
      "SELECT COALESCE(task_status, 0), count(*) FROM task WHERE deleted_at IS NULL GROUP BY 1");
  if (!r) return Fail(r.error());
  std::map<int, int64_t> out;
  for (int i = 0; i < r->size(); ++i) out[static_cast<int>(r->Int(i, 0))] = r->Int(i, 1);
  return out;
}

Result<std::vector<std::string>> StoreDistinctTriggerIDs(db::Executor& d) {
  auto r =
      d.Exec("SELECT DISTINCT trigger_id FROM task WHERE deleted_at IS NULL ORDER BY trigger_id");
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(r->Str(i, 0));
  return out;
}

// The given query is embedded with its parameters unchanged, so the text around it must not use
// placeholders of its own. The alias q(id) renames its single column whatever it was called, and
// DISTINCT reduces repeated ids to one row per build.
db::Statement StoreBuildTaskSummariesInStatement(const db::Statement& build_ids) {
  // Per build two probes of the partial indexes on build_id, never a read of its history.
  return {
      "SELECT b.id, (SELECT COALESCE(t.task_status, 0) FROM task t WHERE t.build_id = b.id "
      "AND t.deleted_at IS NULL ORDER BY t.created_at DESC, t.id DESC LIMIT 1), "
      "EXISTS (SELECT 1 FROM task s WHERE s.build_id = b.id AND s.task_status = 3 "
      "AND s.deleted_at IS NULL) FROM (SELECT DISTINCT id FROM (" +
          build_ids.sql + ") AS q(id)) AS b",
      build_ids.params};
}

Result<std::map<int64_t, BuildTaskSummary>> StoreBuildTaskSummariesIn(
    db::Executor& d, const db::Statement& build_ids) {
  db::Statement st = StoreBuildTaskSummariesInStatement(build_ids);
  auto r = d.Exec(st.sql, st.params);
  if (!r) return Fail(r.error());
  std::map<int64_t, BuildTaskSummary> out;
  for (int i = 0; i < r->size(); ++i) {
    BuildTaskSummary s;
    // The subquery yields NULL when the build has no tasks, since its COALESCE only covers an
    // existing row; LatestStatus then stays 0 and the id still gets an entry. A build whose older
    // task has status 3 and newest has 4 gives LatestStatus 4 with AnySuccess true.
    if (!r->IsNull(i, 1)) s.LatestStatus = static_cast<int>(r->Int(i, 1));
    s.AnySuccess = r->Bool(i, 2);
    out[r->Int(i, 0)] = s;
  }
  return out;
}

}  // namespace tamri::task
