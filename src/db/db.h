#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/error.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace tamri::db {

// One bound statement parameter ($1, $2, ...). Secret values are bound as usual but shown as a
// fixed mask in the statement log.
struct Param {
  std::optional<std::string> value;
  bool secret = false;

  Param() = default;  // NULL
  Param(std::nullopt_t) {}
  Param(const char* v) : value(v) {}
  Param(std::string v) : value(std::move(v)) {}
  Param(std::string_view v) : value(std::string(v)) {}
  Param(const std::optional<std::string>& v) : value(v) {}
  Param(bool v) : value(v ? "true" : "false") {}
  Param(int v) : value(std::to_string(v)) {}
  Param(long v) : value(std::to_string(v)) {}
  Param(long long v) : value(std::to_string(v)) {}
  Param(unsigned v) : value(std::to_string(v)) {}
  Param(unsigned long v) : value(std::to_string(v)) {}
  Param(unsigned long long v) : value(std::to_string(v)) {}
};

// A parameter whose value must never appear in a log (passwords, secret data).
inline Param Secret(std::string v) {
  Param p(std::move(v));
  p.secret = true;
  return p;
}
// A PostgreSQL array literal for text[] / bigint[] parameters ("{1,2,3}").
Param TextArray(const std::vector<std::string>& items);
Param IntArray(const std::vector<int64_t>& items);

using Params = std::vector<Param>;

// One statement with its parameters. A cacheable statement is a read whose result may be served
// from the read cache (see CachedRead) for a moment.
struct Statement {
  std::string sql;
  Params params;
  bool cacheable = false;
};

// The rows of one statement. Values are read as text in PostgreSQL's text format.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* res);
  ~Rows();
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  // Another handle on the same result (which is never changed once received): both may be read,
  // from any threads, and the result is freed with the last handle.
  Rows Share() const;
  // Memory held by the result.
  size_t Bytes() const;

  int size() const;
  bool empty() const { return size() == 0; }
  int columns() const;
  int Column(std::string_view name) const;  // -1 when absent
  bool IsNull(int row, int col) const;
  std::string_view Text(int row, int col) const;
  std::string Str(int row, int col) const { return std::string(Text(row, col)); }
  int64_t Int(int row, int col) const;
  bool Bool(int row, int col) const;
  // A timestamptz column (the session runs in UTC); epoch when NULL.
  std::chrono::system_clock::time_point Time(int row, int col) const;
  // Rows changed by INSERT/UPDATE/DELETE.
  int64_t affected() const;

 private:
  PGresult* res_ = nullptr;
  // Set once the result is shared; it then owns res_.
  mutable std::shared_ptr<PGresult> owner_;
};

// Something that runs statements: the pool (each statement on its own) or a transaction.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<Rows> Exec(std::string_view sql, const Params& params = {},
                            std::source_location loc = std::source_location::current()) = 0;
  // Convenience: the first row must exist, else the "record not found" error.
  Result<Rows> QueryRow(std::string_view sql, const Params& params = {},
                        std::source_location loc = std::source_location::current());
};

class Pool;
struct PooledConn;

// Connections of the pool: open ones, and of those the ones waiting idle for a caller.
struct PoolStats {
  int open = 0;
  int idle = 0;
};

// A COPY ... FROM STDIN in progress on a transaction's connection. Rows go to the server as
// they are written (in blocks), so the server loads them while the caller produces more. No
// other statement may run on the transaction until End; a writer dropped before End aborts
// the copy (and the transaction then fails).
class CopyWriter {
 public:
  CopyWriter(CopyWriter&& o) noexcept;
  CopyWriter& operator=(CopyWriter&&) = delete;
  ~CopyWriter();
  // One row; NULL as nullopt.
  Result<void> Row(const std::vector<std::optional<std::string>>& values);
  // Ends the copy: the number of rows loaded.
  Result<int64_t> End();

 private:
  friend class Tx;
  explicit CopyWriter(PGconn* conn, std::string sql) : conn_(conn), sql_(std::move(sql)) {}
  Result<void> Flush();
  PGconn* conn_;
  std::string sql_;
  std::string buf_;
  int64_t rows_ = 0;
  bool done_ = false;
};

// A database transaction on one pooled connection; rolled back unless committed.
class Tx : public Executor {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;
  Result<Rows> Exec(std::string_view sql, const Params& params = {},
                    std::source_location loc = std::source_location::current()) override;
  // Starts COPY table (columns) FROM STDIN; rows are written through the returned writer.
  Result<CopyWriter> BeginCopy(std::string_view table, const std::vector<std::string>& columns);
  Result<void> Commit();
  void Rollback();

 private:
  friend class Database;
  Tx(Pool* pool, std::unique_ptr<PooledConn> conn);
  Pool* pool_;
  std::unique_ptr<PooledConn> conn_;
  bool done_ = false;
};

// The process-wide database: a bounded pool of connections.
class Database : public Executor {
 public:
  explicit Database(std::unique_ptr<Pool> pool);
  ~Database() override;
  Result<Rows> Exec(std::string_view sql, const Params& params = {},
                    std::source_location loc = std::source_location::current()) override;
  // Exec, and for a cacheable statement first the read cache, which then keeps the result.
  Result<Rows> ExecCached(const Statement& statement,
                          std::source_location loc = std::source_location::current());
  Result<Tx> Begin();
  // Runs the statements in one round trip (pipeline) and in one implicit transaction: the
  // result of each, in order. After a failed statement the rest are not run and fail too.
  Result<std::vector<Result<Rows>>> ExecPipeline(const std::vector<Statement>& statements);
  // ExecPipeline through the read cache: the cacheable statements it holds are answered from
  // it, the others run in one round trip (one alone as a single statement), and the cacheable
  // results are kept.
  Result<std::vector<Result<Rows>>> ExecCachedPipeline(
      const std::vector<Statement>& statements,
      std::source_location loc = std::source_location::current());
  // Runs the reads in one round trip and keeps their results for this thread (SetPrefetched):
  // the next Exec of each statement takes its result. A failed read is not kept, so that its
  // Exec runs it again and sees the error. Callers drop what they leave with ClearPrefetched.
  Result<void> Prefetch(const std::vector<Statement>& statements);
  Result<void> Ping();
  // Runs a trivial query on a connection of its own (not the pool's, which may all be busy),
  // giving up after `limit`: the readiness check.
  Result<void> PingWithin(std::chrono::milliseconds limit);
  PoolStats Stats();
  void Close();

 private:
  std::unique_ptr<Pool> pool_;
};

// Read-ahead for the request a thread is handling: a result fetched together with an earlier
// statement of the same request (one round trip instead of two). The next Database::Exec of
// exactly this statement on this thread takes it instead of asking the server; whatever is
// left is dropped by ClearPrefetched when the request ends. Only for reads.
void SetPrefetched(Statement statement, Rows rows);
void ClearPrefetched();

// The read cache: results of cacheable reads (sessions' permission reads, list pages) kept for
// at most a second. Every statement of this process that is not a plain read (see IsPlainRead),
// a COMMIT included, moves the write generation on once it has run, and a result kept under an
// older generation is never served: a change made through this process is seen by the next
// read at once, one made behind its back (another process, psql) within the second.
//
// A reader takes WriteGeneration() before it sends its read and keeps the result under it, so
// a write that lands while the read is on its way makes the result stale at once.
uint64_t WriteGeneration();
// SELECT, SHOW, VALUES and BEGIN; anything else (WITH included: it may change rows) is a write.
bool IsPlainRead(std::string_view sql);
// Called once a statement has run: moves the generation on unless it is a plain read.
void NoteStatementDone(std::string_view sql);
// The kept result of exactly this statement, when it is fresh.
std::optional<Rows> CachedRead(const Statement& statement);
// Keeps a result read under `generation` (ignored when a write came in between, or when the
// result is large).
void KeepRead(const Statement& statement, uint64_t generation, const Rows& rows);
void ClearReadCache();

// Builds the libpq connection string with proper quoting of every value.
std::string BuildConnString(const DBConfig& cfg);
// Quotes one libpq connection-string value: 'value' with \ and ' escaped.
std::string QuoteConnValue(std::string_view v);

// Opens the process-wide database once; later calls succeed without doing anything.
Result<void> PGSQLInit(const DBConfig& cfg);
// The handle, or nullptr (with the warning logged) before PGSQLInit.
Database* DB();
bool IsConnected();
// Whether the handle exists (no query, no warning).
bool IsOpen();
Result<void> PGSQLClose();
// Name of the configured zone (or "Local" when it could not be loaded).
std::string ClockZone();

// Declarative table description used by MigrateModels.
struct ColumnSpec {
  std::string name;
  std::string type;         // SQL type, e.g. "varchar(255)", "bigserial", "timestamptz"
  std::string constraints;  // e.g. "NOT NULL DEFAULT false"; "PRIMARY KEY" only at creation
  std::string comment;
};
struct IndexSpec {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  std::string method;  // empty for btree, e.g. "gin"
  std::string opclass;  // e.g. "gin_trgm_ops"
  std::string where;    // partial index condition, e.g. "deleted_at IS NULL"
  std::vector<std::string> include;  // columns carried in the index for index-only scans
};
struct TableSpec {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<std::string> primary_key;  // composite key; empty when a column says PRIMARY KEY
  std::vector<IndexSpec> indexes;
};

// Creates missing tables, adds missing columns and indexes; drops nothing; idempotent.
Result<void> MigrateModels(const std::vector<TableSpec>& tables);
Result<void> MigrateModels(Database& db, const std::vector<TableSpec>& tables);

}  // namespace tamri::db
