/*
 * Runs PostgreSQL statements over libpq for the whole process, through a bounded pool of
 * connections. Database::Exec first looks in the calling thread's prefetched results, then borrows
 * a connection, runs the text as a prepared statement and hands the connection back. Begin instead
 * parks a connection inside a Tx until Commit or Rollback returns it. Failures travel back as
 * Error values built from the server's message. PGSQLInit has to succeed before DB gives out a
 * handle, and table migration runs over the same path inside one transaction.
 */
#include "db/db.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/log.h"
#include "core/strings.h"

namespace tamri::db {
namespace {

const Log& L() {
  // Built on the first call, so the logger does not depend on the order in which static objects
  // are initialised.
  static const Log log = NewLogger("database");
  return log;
}

struct StatementLog {
  bool enabled = false;
};
StatementLog g_stmt_log;

// Builds readable SQL for the log by replacing each $n with its value; the result is not what the
// server receives. With two parameters, "a=$2" becomes "a='x'", while "$3" has no value and is
// copied unchanged.
std::string InlineParams(std::string_view sql, const Params& params) {
  std::string out;
  out.reserve(sql.size() + params.size() * 8);
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '$' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      size_t j = i + 1;
      size_t n = 0;
      // Takes the whole run of digits, so "$12" is parameter 12 and not parameter 1 followed by a
      // "2".
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) {
        n = n * 10 + static_cast<size_t>(sql[j] - '0');
        ++j;
      }
      if (n >= 1 && n <= params.size()) {
        const Param& p = params[n - 1];
        // Checked before the value is looked at, so a secret prints the same mask whatever it
        // holds, NULL included.
        if (p.secret) {
          out += "'***'";
        } else if (!p.value) {
          out += "NULL";
        } else {
          out.push_back('\'');
          for (char ch : *p.value) {
            if (ch == '\'') out.push_back('\'');
            out.push_back(ch);
          }
          out.push_back('\'');
        }
        // The loop's own ++i then lands on the first character after the digits.
        i = j - 1;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string RelSource(const std::source_location& loc) {
  std::string_view f(loc.file_name());
  std::string_view root(TAMRI_SOURCE_DIR);
  // A path outside TAMRI_SOURCE_DIR is left whole.
  if (f.starts_with(root)) f.remove_prefix(root.size());
  return fmt::format("{}:{}", f, loc.line());
}

// Writes one log entry to stdout when statement logging is on. A negative row count means the
// statement gave none and prints as "-".
void LogStatement(const std::source_location& loc, std::chrono::nanoseconds took, int64_t rows,
                  std::string_view sql, const Params& params, const Error* err) {
  if (!g_stmt_log.enabled) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  double ms = static_cast<double>(took.count()) / 1e6;
  std::string rows_text = rows < 0 ? "-" : std::to_string(rows);
  std::string head;
  // A missing record is an ordinary outcome, so it does not put an error in the heading. A real
  // error takes precedence over the slow mark, so a statement that fails after 300 ms shows its
  // message.
  if (err && !err->Is(ErrorKind::NotFound))
    head = fmt::format("{} {} {}", stamp, RelSource(loc), err->message());
  else if (took >= std::chrono::milliseconds(200))
    head = fmt::format("{} {} SLOW SQL >= 200ms", stamp, RelSource(loc));
  else
    head = fmt::format("{} {}", stamp, RelSource(loc));
  std::string line = fmt::format("\n{}\n[{:.3f}ms] [rows:{}] {}\n", head, ms, rows_text,
                                 InlineParams(sql, params));
  // The entry is built first and written with a single call, so that its lines stay together when
  // several threads log.
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

// Prefers the fields of the result, giving for example "ERROR: text (SQLSTATE 23505)". Without a
// result, as when sending fails, it falls back to the connection's message, then to a fixed text,
// so the error is not blank. It frees nothing: the caller still clears res, and must do so after
// this call.
Error PgError(PGconn* conn, PGresult* res) {
  std::string msg;
  if (res) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    // The non-localized severity stays in English whatever language the server uses for its
    // messages.
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (primary) {
      msg = fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary,
                        code ? code : "");
    }
  }
  if (msg.empty()) msg = TrimSpace(PQerrorMessage(conn));
  if (msg.empty()) msg = "database error";
  return Error(msg);
}

}  // namespace

// ---- parameters ----

namespace {
// Quotes every element, needed or not. Unquoted, a comma or brace would split the array, an empty
// string would be malformed and the text NULL would turn into a null element. The value a"b comes
// out as "a\"b".
std::string ArrayElem(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
}  // namespace

Param TextArray(const std::vector<std::string>& items) {
  // An empty list gives "{}", which is an empty array and not NULL.
  std::string s = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s.push_back(',');
    s += ArrayElem(items[i]);
  }
  s.push_back('}');
  return Param(std::move(s));
}

Param IntArray(const std::vector<int64_t>& items) {
  std::string s = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s.push_back(',');
    s += std::to_string(items[i]);
  }
  s.push_back('}');
  return Param(std::move(s));
}

// ---- rows ----

Rows::Rows(PGresult* res) : res_(res) {}
Rows::~Rows() {
  if (res_) PQclear(res_);
}
// The source is left null, so its destructor has nothing to free.
Rows::Rows(Rows&& o) noexcept : res_(o.res_) { o.res_ = nullptr; }
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    if (res_) PQclear(res_);
    res_ = o.res_;
    o.res_ = nullptr;
  }
  return *this;
}
int Rows::size() const { return res_ ? PQntuples(res_) : 0; }
int Rows::columns() const { return res_ ? PQnfields(res_) : 0; }
int Rows::Column(std::string_view name) const {
  if (!res_) return -1;
  // libpq wants a terminated string, which a string_view does not promise. PQfnumber also folds
  // unquoted names to lower case, as SQL does.
  std::string n(name);
  return PQfnumber(res_, n.c_str());
}
bool Rows::IsNull(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }
// The view points into the result's own memory, so it must not outlive the result. A NULL reads as
// an empty string; use IsNull to tell the two apart.
std::string_view Rows::Text(int row, int col) const {
  return std::string_view(PQgetvalue(res_, row, col),
                          static_cast<size_t>(PQgetlength(res_, row, col)));
}
// NULL reads as 0. Parsing stops at the first character that is not a digit, so "12.7" gives 12.
int64_t Rows::Int(int row, int col) const {
  if (IsNull(row, col)) return 0;
  return std::strtoll(PQgetvalue(res_, row, col), nullptr, 10);
}
bool Rows::Bool(int row, int col) const {
  if (IsNull(row, col)) return false;
  // The text format sends booleans as "t" and "f".
  return PQgetvalue(res_, row, col)[0] == 't';
}
// Parses the fixed 19-character date and time, then an optional fraction, then an optional offset.
// For "2025-03-01 14:05:09.5+05:30" the fraction becomes 500000 microseconds and the offset takes
// 19800 seconds away, giving 08:35:09.5 UTC.
std::chrono::system_clock::time_point Rows::Time(int row, int col) const {
  using namespace std::chrono;
  if (IsNull(row, col)) return system_clock::time_point{};
  // Format: 2025-03-01 14:05:09.123456+00 (session time zone UTC).
  std::string_view t = Text(row, col);
  std::tm tm{};
  std::string head(t.substr(0, 19));
  // Text of another shape, such as "infinity", gives the epoch, the same as NULL.
  if (!strptime(head.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return system_clock::time_point{};
  // timegm reads the fields as UTC; mktime would apply the zone of the process.
  time_t secs = timegm(&tm);
  int64_t micros = 0;
  size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) {
      // Digits past the sixth are skipped but still consumed, so that pos ends up on the offset.
      if (digits < 6) {
        micros = micros * 10 + (t[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    while (digits++ < 6) micros *= 10;
  }
  // Offset (+00, +00:00, -05:30) for safety even though the session runs in UTC.
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    int sign = t[pos] == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    std::string off(t.substr(pos + 1));
    std::sscanf(off.c_str(), "%2d:%2d", &hh, &mm);
    // Local time is ahead of UTC when the offset is positive, hence the subtraction. Minutes carry
    // the same sign as the hours: -05:30 adds 19800 seconds.
    secs -= sign * (hh * 3600 + mm * 60);
  }
  return system_clock::time_point(seconds(secs)) + microseconds(micros);
}
int64_t Rows::affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_);
  // libpq returns an empty string for commands that have no row count, such as BEGIN; that counts
  // as 0.
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

Result<Rows> Executor::QueryRow(std::string_view sql, const Params& params,
                                std::source_location loc) {
  auto r = Exec(sql, params, loc);
  if (!r) return r;
  // A statement that succeeds with no rows becomes an error here, so callers may read row 0
  // without checking the size.
  if (r->empty()) return Fail(RecordNotFound());
  return r;
}

// ---- pool ----

struct PooledConn {
  PGconn* conn = nullptr;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point last_used;
  std::unordered_set<std::string> prepared;
  ~PooledConn() {
    if (conn) PQfinish(conn);
  }
};

// Lends out at most max_ connections at a time. Each one taken with Acquire must come back through
// Release, even when broken, or its slot is lost and waiters may sleep for good.
class Pool {
 public:
  Pool(std::string conninfo, int max_conns) : conninfo_(std::move(conninfo)), max_(max_conns) {}
  ~Pool() { Close(); }

  // Tries three things in order: reuse an idle connection, open a new one while below the limit,
  // or wait for a change and start over. There is no time limit on the wait.
  Result<std::unique_ptr<PooledConn>> Acquire() {
    using namespace std::chrono;
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) return Fail("sql: database is closed");
      auto now = steady_clock::now();
      while (!idle_.empty()) {
        // Taking the most recently returned connection lets the others age, so a pool that was
        // busy shrinks as they pass the idle limit.
        std::unique_ptr<PooledConn> c = std::move(idle_.back());
        idle_.pop_back();
        // A connection is dropped after an hour of life or 30 minutes unused. PQstatus only
        // reports what libpq already knows and does not ask the server, so a link that died
        // silently still passes.
        if (now - c->created > hours(1) || now - c->last_used > minutes(30) ||
            PQstatus(c->conn) != CONNECTION_OK) {
          --open_;
          continue;
        }
        return c;
      }
      if (open_ < max_) {
        // The slot is counted before the lock is released. Connecting can take seconds and must
        // not block other callers, yet two of them must not both take the last slot.
        ++open_;
        lock.unlock();
        auto c = std::make_unique<PooledConn>();
        c->conn = PQconnectdb(conninfo_.c_str());
        if (PQstatus(c->conn) != CONNECTION_OK) {
          std::string err = TrimSpace(PQerrorMessage(c->conn));
          lock.lock();
          // Gives the reserved slot back and wakes a waiter, which can then try to connect itself.
          --open_;
          cv_.notify_one();
          return Fail(err.empty() ? "connection failed" : err);
        }
        c->created = c->last_used = steady_clock::now();
        return c;
      }
      // The loop checks everything again after waking, since another caller may have taken the
      // connection first or the pool may have closed.
      cv_.wait(lock);
    }
  }

  // Takes a connection back, healthy or not. One that is broken, or still inside a transaction, is
  // closed instead of kept, so the next borrower does not inherit its state. A null conn reports a
  // bad status and is dropped the same way.
  void Release(std::unique_ptr<PooledConn> c) {
    std::lock_guard lock(mu_);
    if (closed_ || PQstatus(c->conn) != CONNECTION_OK ||
        PQtransactionStatus(c->conn) != PQTRANS_IDLE) {
      --open_;
    } else {
      c->last_used = std::chrono::steady_clock::now();
      idle_.push_back(std::move(c));
    }
    // Both branches help one waiter: either a connection is idle or a slot is free.
    cv_.notify_one();
  }

  // Closes the idle connections at once; those on loan are closed when Release gets them. Calling
  // it again is harmless, which the destructor relies on.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
    // Wakes every waiter, so that each sees closed_ and fails instead of sleeping on.
    cv_.notify_all();
  }

 private:
  std::string conninfo_;
  int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Used as a stack: Release pushes at the back and Acquire pops from there.
  std::vector<std::unique_ptr<PooledConn>> idle_;
  // Counts idle connections, those on loan and those still being opened; it stays at or below
  // max_.
  int open_ = 0;
  bool closed_ = false;
};

namespace {

// The name a statement is prepared under on every connection.
std::string StatementName(const std::string& sql) {
  return fmt::format("s{:x}", std::hash<std::string>{}(sql));
}

// Runs one statement on a connection, preparing it once per connection.
Result<Rows> RunOn(PooledConn& c, std::string_view sql, const Params& params,
                   const std::source_location& loc) {
  auto start = std::chrono::steady_clock::now();
  // The pointers borrow from params, which must stay alive until the statement has run. A null
  // pointer is sent as SQL NULL.
  std::vector<const char*> values(params.size());
  for (size_t i = 0; i < params.size(); ++i)
    values[i] = params[i].value ? params[i].value->c_str() : nullptr;
  std::string key(sql);
  std::string name = StatementName(key);
  PGresult* res = nullptr;
  if (!c.prepared.contains(name)) {
    // No parameter types are given, so the server infers them from the SQL; the values themselves
    // travel as text.
    PGresult* prep =
        PQprepare(c.conn, name.c_str(), key.c_str(), static_cast<int>(params.size()), nullptr);
    if (PQresultStatus(prep) != PGRES_COMMAND_OK) {
      Error e = PgError(c.conn, prep);
      PQclear(prep);
      LogStatement(loc, std::chrono::steady_clock::now() - start, -1, sql, params, &e);
      return Fail(std::move(e));
    }
    PQclear(prep);
    c.prepared.insert(name);
  }
  res = PQexecPrepared(c.conn, name.c_str(), static_cast<int>(params.size()), values.data(),
                       nullptr, nullptr, 0);
  // Includes the time for preparing when this was the statement's first run on the connection.
  auto took = std::chrono::steady_clock::now() - start;
  auto st = PQresultStatus(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    Error e = PgError(c.conn, res);
    PQclear(res);
    // A statement prepared before a schema change may need preparing again.
    if (e.message().find("cached plan must not change result type") != std::string::npos)
      c.prepared.erase(name);
    LogStatement(loc, took, -1, sql, params, &e);
    return Fail(std::move(e));
  }
  Rows rows(res);
  int64_t n = st == PGRES_TUPLES_OK ? rows.size() : rows.affected();
  LogStatement(loc, took, n, sql, params, nullptr);
  return rows;
}

// Runs statements in pipeline mode: one flush, one wait. Statements are prepared in the same
// pipeline when this connection has not seen them yet.
Result<std::vector<Result<Rows>>> RunPipelineOn(PooledConn& c,
                                                 const std::vector<Statement>& statements) {
  auto start = std::chrono::steady_clock::now();
  // From here on, each exit must either leave pipeline mode or close the connection, because
  // ordinary synchronous calls such as PQexec fail in this mode.
  if (PQenterPipelineMode(c.conn) != 1) return Fail(PgError(c.conn, nullptr));
  std::vector<std::string> names(statements.size());
  std::vector<bool> preparing(statements.size(), false);
  bool sent = true;
  for (size_t i = 0; i < statements.size() && sent; ++i) {
    const Statement& st = statements[i];
    names[i] = StatementName(st.sql);
    // May go away after each round, since libpq copies the values into its output buffer when
    // sending.
    std::vector<const char*> values(st.params.size());
    for (size_t k = 0; k < st.params.size(); ++k)
      values[k] = st.params[k].value ? st.params[k].value->c_str() : nullptr;
    if (!c.prepared.contains(names[i])) {
      // A statement named twice in one pipeline is prepared once.
      bool earlier = false;
      // Looks only at earlier entries of this call: c.prepared is not updated until the replies
      // are read. For statements A, B, A, only the first A and B are prepared.
      for (size_t j = 0; j < i; ++j) earlier = earlier || (preparing[j] && names[j] == names[i]);
      if (!earlier) {
        preparing[i] = true;
        sent = PQsendPrepare(c.conn, names[i].c_str(), st.sql.c_str(),
                             static_cast<int>(st.params.size()), nullptr) == 1;
        if (!sent) break;
      }
    }
    sent = PQsendQueryPrepared(c.conn, names[i].c_str(), static_cast<int>(st.params.size()),
                               values.data(), nullptr, nullptr, 0) == 1;
  }
  // The sync marks the end of the batch and makes the server send all its replies.
  if (sent) sent = PQpipelineSync(c.conn) == 1;
  if (!sent) {
    Error e = PgError(c.conn, nullptr);
    // The connection is in an unknown state; the pool drops it.
    PQfinish(c.conn);
    c.conn = nullptr;
    return Fail(std::move(e));
  }
  std::vector<Result<Rows>> out;
  out.reserve(statements.size());
  // Reads one command's reply together with the null that ends it. Skipping that null would shift
  // all later replies by one.
  auto next = [&]() -> PGresult* {
    PGresult* r = PQgetResult(c.conn);
    // Each command's results end with a null result.
    if (r) {
      PGresult* end = PQgetResult(c.conn);
      if (end) PQclear(end);
    }
    return r;
  };
  bool broken = false;
  // Replies arrive in sending order, so this loop must mirror the sending loop: first the reply to
  // a prepare, if one was sent, then the statement's own.
  for (size_t i = 0; i < statements.size(); ++i) {
    if (preparing[i]) {
      PGresult* prep = next();
      // Can be recorded right away: a prepared statement outlives the rollback of the transaction
      // it was prepared in.
      if (PQresultStatus(prep) == PGRES_COMMAND_OK) c.prepared.insert(names[i]);
      PQclear(prep);
    }
    PGresult* res = next();
    if (!res) {
      broken = true;
      // An entry is added even here, so that out[i] keeps belonging to statements[i].
      out.push_back(Fail(PgError(c.conn, nullptr)));
      continue;
    }
    auto st = PQresultStatus(res);
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
      Rows rows(res);
      // The time runs from the start of the whole pipeline, so later statements show larger values
      // that include the earlier ones.
      LogStatement(std::source_location::current(), std::chrono::steady_clock::now() - start,
                   st == PGRES_TUPLES_OK ? rows.size() : rows.affected(), statements[i].sql,
                   statements[i].params, nullptr);
      out.push_back(std::move(rows));
    } else if (st == PGRES_PIPELINE_ABORTED) {
      PQclear(res);
      out.push_back(Fail("statement not run: an earlier statement of its pipeline failed"));
    } else {
      Error e = PgError(c.conn, res);
      PQclear(res);
      if (e.message().find("cached plan must not change result type") != std::string::npos)
        c.prepared.erase(names[i]);
      LogStatement(std::source_location::current(), std::chrono::steady_clock::now() - start,
                   -1, statements[i].sql, statements[i].params, &e);
      out.push_back(Fail(std::move(e)));
    }
  }
  // The sync point closes the pipeline's implicit transaction.
  if (!broken) {
    // Read directly and not through next, because the sync reply is not followed by a null.
    PGresult* sync = PQgetResult(c.conn);
    if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC) broken = true;
    PQclear(sync);
  }
  // A connection that cannot return to normal mode is closed here. Its null conn makes Release
  // free the slot. The results already collected are still returned.
  if (broken || PQexitPipelineMode(c.conn) != 1) {
    PQfinish(c.conn);
    c.conn = nullptr;
  }
  return out;
}

struct PrefetchEntry {
  Statement statement;
  Rows rows;
};
// Kept per thread, so no lock is needed and a result is seen only by the thread that stored it.
// Entries stay until they are used or cleared.
thread_local std::vector<PrefetchEntry> t_prefetched;

// Compares SQL text and values exactly, with NULL equal only to NULL. The secret flag is ignored,
// as it affects logging only.
bool SameStatement(const Statement& a, std::string_view sql, const Params& params) {
  if (a.sql != sql || a.params.size() != params.size()) return false;
  for (size_t i = 0; i < params.size(); ++i)
    if (a.params[i].value != params[i].value) return false;
  return true;
}

}  // namespace

void SetPrefetched(Statement statement, Rows rows) {
  t_prefetched.push_back(PrefetchEntry{std::move(statement), std::move(rows)});
}

void ClearPrefetched() { t_prefetched.clear(); }

// ---- transactions ----

Tx::Tx(Pool* pool, std::unique_ptr<PooledConn> conn) : pool_(pool), conn_(std::move(conn)) {}
Tx::Tx(Tx&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)), done_(o.done_) {
  // Marks the source as finished, so its destructor does not roll back the transaction that has
  // just moved.
  o.done_ = true;
}
// A Tx that goes out of scope early, for example on an error return, is undone here; after Commit
// this does nothing.
Tx::~Tx() { Rollback(); }

Result<Rows> Tx::Exec(std::string_view sql, const Params& params, std::source_location loc) {
  if (done_ || !conn_) return Fail("sql: transaction has already been committed or rolled back");
  return RunOn(*conn_, sql, params, loc);
}

Result<CopyWriter> Tx::BeginCopy(std::string_view table, const std::vector<std::string>& columns) {
  if (done_ || !conn_) return Fail("sql: transaction has already been committed or rolled back");
  // The table and column names go into the SQL as given, so a name that needs quotes must already
  // carry them.
  std::string sql = fmt::format("COPY {} ({}) FROM STDIN", table, Join(columns, ", "));
  PGresult* res = PQexec(conn_->conn, sql.c_str());
  if (PQresultStatus(res) != PGRES_COPY_IN) {
    Error e = PgError(conn_->conn, res);
    PQclear(res);
    return Fail(std::move(e));
  }
  PQclear(res);
  // The writer borrows the connection and does not own it, so it must be gone before the Tx ends.
  return CopyWriter(conn_->conn, std::move(sql));
}

CopyWriter::CopyWriter(CopyWriter&& o) noexcept
    : conn_(o.conn_), sql_(std::move(o.sql_)), buf_(std::move(o.buf_)), rows_(o.rows_), done_(o.done_) {
  o.done_ = true;
}

CopyWriter::~CopyWriter() {
  if (done_) return;
  // Passing a message makes the server fail the copy, so the rows sent so far are not kept. The
  // results are then read to the end, because the connection accepts no new command before that.
  PQputCopyEnd(conn_, "copy abandoned");
  PGresult* res;
  while ((res = PQgetResult(conn_)) != nullptr) PQclear(res);
}

Result<void> CopyWriter::Flush() {
  if (buf_.empty()) return {};
  bool ok = PQputCopyData(conn_, buf_.data(), static_cast<int>(buf_.size())) == 1;
  buf_.clear();
  if (!ok) return Fail(PgError(conn_, nullptr));
  return {};
}

// Encodes one row in COPY's text format: fields split by tabs, ended by a newline. Values must
// follow the column order given to BeginCopy.
Result<void> CopyWriter::Row(const std::vector<std::optional<std::string>>& values) {
  if (done_) return Fail("sql: copy already ended");
  if (buf_.capacity() < (1 << 20)) buf_.reserve((1 << 20) + 4096);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) buf_.push_back('\t');
    if (!values[i]) {
      // A bare \N means NULL. A value that really is the text \N is written as \\N by the escaping
      // below, and an empty string is an empty field, so the three stay distinct.
      buf_ += "\\N";
      continue;
    }
    for (char ch : *values[i]) {
      switch (ch) {
        case '\\': buf_ += "\\\\"; break;
        case '\t': buf_ += "\\t"; break;
        case '\n': buf_ += "\\n"; break;
        case '\r': buf_ += "\\r"; break;
        default: buf_.push_back(ch);
      }
    }
  }
  buf_.push_back('\n');
  ++rows_;
  // Blocks of about 256 KiB keep the server busy while the next rows are produced.
  if (buf_.size() >= (256 << 10)) return Flush();
  return {};
}

Result<int64_t> CopyWriter::End() {
  if (done_) return Fail("sql: copy already ended");
  // Only the last flush and the server's completion are timed, not the earlier Row calls.
  auto start = std::chrono::steady_clock::now();
  // Set before anything can fail, so the destructor does not try to end the copy a second time.
  done_ = true;
  auto flushed = Flush();
  // If the last block could not be sent, the copy is ended with an error so that a partial load is
  // not accepted.
  PQputCopyEnd(conn_, flushed ? nullptr : "copy failed");
  PGresult* res = PQgetResult(conn_);
  Result<int64_t> out = 0;
  if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    out = Fail(PgError(conn_, res));
  } else {
    const char* n = PQcmdTuples(res);
    out = n && *n ? std::strtoll(n, nullptr, 10) : 0;
  }
  PQclear(res);
  while ((res = PQgetResult(conn_)) != nullptr) PQclear(res);
  if (!flushed && out) out = Fail(flushed.error());
  if (g_stmt_log.enabled) {
    Params none;
    LogStatement(std::source_location::current(), std::chrono::steady_clock::now() - start,
                 out ? *out : -1, sql_ + fmt::format(" ({} rows)", rows_), none,
                 out ? nullptr : &out.error());
  }
  return out;
}

Result<void> Tx::Commit() {
  if (done_ || !conn_) return Fail("sql: transaction has already been committed or rolled back");
  auto r = RunOn(*conn_, "COMMIT", {}, std::source_location::current());
  // The transaction is over for this object whether or not COMMIT worked. Release looks at the
  // connection's state and closes it if a transaction is still open.
  done_ = true;
  pool_->Release(std::move(conn_));
  if (!r) return Fail(r.error());
  return {};
}

void Tx::Rollback() {
  if (done_ || !conn_) return;
  PGresult* res = PQexec(conn_->conn, "ROLLBACK");
  // The result is not examined: if the rollback failed, Release finds the connection broken or not
  // idle and drops it.
  PQclear(res);
  done_ = true;
  pool_->Release(std::move(conn_));
}

// ---- database ----

Database::Database(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
Database::~Database() = default;

Result<Rows> Database::Exec(std::string_view sql, const Params& params,
                            std::source_location loc) {
  // A prefetched result is used once and removed, so running the same read again goes to the
  // server. A hit takes no connection and writes no log entry.
  for (auto it = t_prefetched.begin(); it != t_prefetched.end(); ++it) {
    if (!SameStatement(it->statement, sql, params)) continue;
    Rows rows = std::move(it->rows);
    t_prefetched.erase(it);
    return rows;
  }
  auto c = pool_->Acquire();
  if (!c) return Fail(c.error());
  auto r = RunOn(**c, sql, params, loc);
  pool_->Release(std::move(*c));
  return r;
}

Result<Tx> Database::Begin() {
  auto c = pool_->Acquire();
  if (!c) return Fail(c.error());
  auto r = RunOn(**c, "BEGIN", {}, std::source_location::current());
  if (!r) {
    pool_->Release(std::move(*c));
    return Fail(r.error());
  }
  // The Tx keeps a plain pointer to the pool, so the Database must outlive it.
  return Tx(pool_.get(), std::move(*c));
}

// The outer result fails when no connection was available or the batch could not be sent; failures
// of single statements are inside the vector.
Result<std::vector<Result<Rows>>> Database::ExecPipeline(const std::vector<Statement>& statements) {
  auto c = pool_->Acquire();
  if (!c) return Fail(c.error());
  auto r = RunPipelineOn(**c, statements);
  pool_->Release(std::move(*c));
  return r;
}

Result<void> Database::Prefetch(const std::vector<Statement>& statements) {
  auto results = ExecPipeline(statements);
  if (!results) return Fail(results.error());
  for (size_t i = 0; i < statements.size() && i < results->size(); ++i)
    if ((*results)[i]) SetPrefetched(statements[i], std::move(*(*results)[i]));
  return {};
}

// Goes through Exec, so it needs a pool connection and waits when all are on loan.
Result<void> Database::Ping() {
  auto r = Exec("SELECT 1");
  if (!r) return Fail(r.error());
  return {};
}

void Database::Close() { pool_->Close(); }

// ---- process-wide handle ----

std::string QuoteConnValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The session zone is fixed to UTC here whatever cfg.TimeZone says, so timestamps arrive with a
// +00 offset. The connect timeout is in seconds.
std::string BuildConnString(const DBConfig& cfg) {
  return fmt::format(
      "host={} user={} password={} dbname={} port={} sslmode=prefer "
      "options='-c search_path=public -c TimeZone=UTC' connect_timeout=10",
      QuoteConnValue(cfg.Host), QuoteConnValue(cfg.User), QuoteConnValue(cfg.Password),
      QuoteConnValue(cfg.DBName), cfg.Port);
}

namespace {
std::mutex g_db_mu;
std::unique_ptr<Database> g_db;
std::string g_zone = "Local";

// Looks the name up among the system's zone files; why is written only when the answer is false.
bool ZoneExists(const std::string& zone, std::string* why) {
  if (zone == "UTC" || zone == "Local") return true;
  // Keeps the lookup below the zoneinfo directory.
  if (zone.find("..") != std::string::npos || zone.starts_with('/')) {
    *why = "unknown time zone " + zone;
    return false;
  }
  struct stat st {};
  // Must be a regular file: "Asia" is a directory and is refused, while "Asia/Shanghai" is a file.
  if (::stat(("/usr/share/zoneinfo/" + zone).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  *why = "unknown time zone " + zone;
  return false;
}
}  // namespace

// Holds g_db_mu while connecting, so callers of DB wait until it is done. Nothing called from here
// may call DB, because the mutex is not recursive.
Result<void> PGSQLInit(const DBConfig& cfg) {
  std::lock_guard lock(g_db_mu);
  if (g_db) return {};
  std::string zone = cfg.TimeZone.empty() ? "Asia/Shanghai" : cfg.TimeZone;
  std::string why;
  if (!ZoneExists(zone, &why)) {
    L().Warnf("加载时区 {} 失败: {}, 将使用系统默认时区", zone, why);
    zone = "Local";
  }
  g_stmt_log.enabled = cfg.Debug;
  L().Infof("正在连接数据库: {}:{}/{} (时区: {})", cfg.Host, cfg.Port, cfg.DBName, zone);
  // Without a configured limit it is four per hardware thread, at least 8: 16 threads give 64,
  // while 1 thread, or 0 when the number is unknown, gives 8.
  int max_conns = cfg.MaxConns > 0 ? cfg.MaxConns
                                   : std::max(8, static_cast<int>(std::thread::hardware_concurrency()) * 4);
  auto pool = std::make_unique<Pool>(BuildConnString(cfg), max_conns);
  // Connects now, so that wrong settings show at startup. Once released, this connection is idle
  // and the ping below reuses it.
  auto first = pool->Acquire();
  if (!first) {
    L().Errorf("连接数据库失败: {}", first.error());
    return Fail(first.error());
  }
  pool->Release(std::move(*first));
  auto db = std::make_unique<Database>(std::move(pool));
  if (auto p = db->Ping(); !p) {
    L().Errorf("数据库连接测试失败: {}", p.error());
    return Fail(p.error());
  }
  // Published only after the ping has worked, so a failed start leaves g_db empty and the call can
  // be repeated.
  g_db = std::move(db);
  g_zone = zone;
  L().Info("数据库连接成功");
  return {};
}

// The pointer is borrowed: PGSQLClose destroys the object, so it must not be used after that.
Database* DB() {
  std::lock_guard lock(g_db_mu);
  if (!g_db) {
    L().Warn("数据库尚未初始化，请先调用 PGSQLInit");
    return nullptr;
  }
  return g_db.get();
}

bool IsConnected() {
  Database* d;
  {
    std::lock_guard lock(g_db_mu);
    // Reads g_db directly, because DB would log a warning when there is no database yet.
    d = g_db.get();
  }
  return d && d->Ping().has_value();
}

Result<void> PGSQLClose() {
  std::lock_guard lock(g_db_mu);
  if (!g_db) return {};
  g_db->Close();
  // With the handle empty again, a later PGSQLInit opens a new database.
  g_db.reset();
  L().Info("数据库连接已关闭");
  return {};
}

std::string ClockZone() { return g_zone; }

// ---- migration ----

Result<void> MigrateModels(const std::vector<TableSpec>& tables) {
  Database* d = DB();
  if (!d) return Fail("数据库未初始化");
  return MigrateModels(*d, tables);
}

// Does all the work in one transaction. PostgreSQL can roll back table changes, so an error leaves
// the schema as it was: each early return destroys tx, which rolls back and also frees the
// advisory lock.
Result<void> MigrateModels(Database& d, const std::vector<TableSpec>& tables) {
  L().Info("开始自动迁移数据库表结构...");
  auto run = [&]() -> Result<void> {
    auto tx = d.Begin();
    if (!tx) return Fail(tx.error());
    // Serialise migrations of several instances starting together.
    if (auto r = tx->Exec("SELECT pg_advisory_xact_lock(7346219)"); !r) return Fail(r.error());
    for (const TableSpec& t : tables) {
      std::vector<std::string> defs;
      for (const ColumnSpec& c : t.columns)
        defs.push_back(TrimSpace(fmt::format("\"{}\" {} {}", c.name, c.type, c.constraints)));
      // For a composite key, which cannot be written on a single column; ("a", "b") gives PRIMARY
      // KEY ("a", "b").
      if (!t.primary_key.empty()) {
        std::vector<std::string> quoted;
        for (const auto& k : t.primary_key) quoted.push_back("\"" + k + "\"");
        defs.push_back("PRIMARY KEY (" + Join(quoted, ", ") + ")");
      }
      auto r = tx->Exec(fmt::format("CREATE TABLE IF NOT EXISTS \"{}\" ({})", t.name, Join(defs, ", ")));
      if (!r) return Fail(r.error());
      // CREATE TABLE does nothing when the table exists, so columns new to it are added here. A
      // column already present keeps its type and constraints even if the description has changed.
      for (const ColumnSpec& c : t.columns) {
        std::string cons = c.constraints;
        // The key was already set when the table was created, and a table can have just one.
        // Erasing the 11 characters turns "NOT NULL PRIMARY KEY" into "NOT NULL".
        if (auto pos = cons.find("PRIMARY KEY"); pos != std::string::npos) cons.erase(pos, 11);
        r = tx->Exec(fmt::format("ALTER TABLE \"{}\" ADD COLUMN IF NOT EXISTS \"{}\" {} {}", t.name,
                                 c.name, c.type, TrimSpace(cons)));
        if (!r) return Fail(r.error());
        if (!c.comment.empty()) {
          // COMMENT takes no bound parameters, so the text is placed in the SQL with its single
          // quotes doubled.
          std::string comment;
          for (char ch : c.comment) {
            if (ch == '\'') comment.push_back('\'');
            comment.push_back(ch);
          }
          r = tx->Exec(fmt::format("COMMENT ON COLUMN \"{}\".\"{}\" IS '{}'", t.name, c.name, comment));
          if (!r) return Fail(r.error());
        }
      }
      for (const IndexSpec& ix : t.indexes) {
        std::vector<std::string> cols;
        // The one opclass is applied to every column of the index.
        for (const auto& c : ix.columns)
          cols.push_back("\"" + c + "\"" + (ix.opclass.empty() ? "" : " " + ix.opclass));
        std::vector<std::string> include;
        for (const auto& c : ix.include) include.push_back("\"" + c + "\"");
        // A gin index could read CREATE INDEX IF NOT EXISTS "i" ON "t" USING gin ("a"
        // gin_trgm_ops). Existence is judged by name alone, so a changed definition takes effect
        // only under a new name.
        r = tx->Exec(fmt::format("CREATE {}INDEX IF NOT EXISTS \"{}\" ON \"{}\" {}({}){}{}",
                                 ix.unique ? "UNIQUE " : "", ix.name, t.name,
                                 ix.method.empty() ? "" : "USING " + ix.method + " ",
                                 Join(cols, ", "),
                                 include.empty() ? "" : " INCLUDE (" + Join(include, ", ") + ")",
                                 ix.where.empty() ? "" : " WHERE " + ix.where));
        if (!r) return Fail(r.error());
      }
    }
    return tx->Commit();
  };
  auto r = run();
  if (!r) {
    L().Errorf("自动迁移数据库表结构失败: {}", r.error());
    return r;
  }
  L().Info("数据库表结构迁移完成");
  return {};
}

}  // namespace tamri::db
