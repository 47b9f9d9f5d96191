// The connection pool and the running of statements on a pooled connection (prepared once per
// connection, singly or in a pipeline), shared by the database handle and its transactions.
// Internal to src/db: other folders include db/db.h.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "db/db.h"

namespace tamri::db {

// The component logger of the database layer.
const Log& DatabaseLog();

// The statement log on standard output (database.debug): every statement with its parameters
// (secret ones masked), its duration and row count.
void EnableStatementLog(bool enabled);
bool StatementLogEnabled();
void LogStatement(const std::source_location& loc, std::chrono::nanoseconds took, int64_t rows,
                  std::string_view sql, const Params& params, const Error* err);

// The error of a failed call, from the result when there is one, else from the connection.
Error PgError(PGconn* conn, PGresult* res);

struct PooledConn {
  PGconn* conn = nullptr;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point last_used;
  std::unordered_set<std::string> prepared;
  ~PooledConn() {
    if (conn) PQfinish(conn);
  }
};

// At most `max_conns` connections; idle ones are reused until they are an hour old or have been
// idle for 30 minutes. Acquire waits while all are in use.
class Pool {
 public:
  Pool(std::string conninfo, int max_conns) : conninfo_(std::move(conninfo)), max_(max_conns) {}
  ~Pool() { Close(); }

  Result<std::unique_ptr<PooledConn>> Acquire();
  // Keeps the connection for reuse when it is healthy and outside a transaction.
  void Release(std::unique_ptr<PooledConn> c);
  void Close();
  PoolStats Stats();
  const std::string& conninfo() const { return conninfo_; }

 private:
  std::string conninfo_;
  int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PooledConn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// Runs one statement on a connection, preparing it once per connection.
Result<Rows> RunOn(PooledConn& c, std::string_view sql, const Params& params,
                   const std::source_location& loc);
// Runs statements in pipeline mode: one flush, one wait. Statements are prepared in the same
// pipeline when this connection has not seen them yet.
Result<std::vector<Result<Rows>>> RunPipelineOn(PooledConn& c,
                                                const std::vector<Statement>& statements);

// The result SetPrefetched left on this thread for exactly this statement, taken out.
std::optional<Rows> TakePrefetched(std::string_view sql, const Params& params);

}  // namespace tamri::db
