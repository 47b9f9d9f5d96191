/*
 * Gives tests temporary directories, loopback ports, file and shell helpers, and throwaway
 * PostgreSQL databases. TestDatabase takes its server from environment variables, then creates and
 * drops a randomly named database through the maintenance database "postgres". Query opens a
 * connection of its own per call, so no session state carries over between calls. Database
 * failures are thrown, except during destruction, while the shell helpers report theirs through a
 * bool.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "core/strings.h"

namespace tamri::testing {
namespace {

std::string Env(const char* name, const char* def = "") {
  // A variable that is set but empty counts as unset: TAMRI_TEST_PGUSER="" still yields
  // "postgres".
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

std::string RandomSuffix() {
  std::string s;
  std::ifstream f("/dev/urandom", std::ios::binary);
  // Six bytes become 12 hex digits, enough to keep the databases of parallel test runs apart.
  char b[6];
  f.read(b, sizeof b);
  return HexEncode(std::string_view(b, sizeof b));
}

PGconn* Connect(const std::string& dbname) {
  std::string conninfo = fmt::format("host={} port={} user={} dbname={}", Env("TAMRI_TEST_PGHOST"),
                                     Env("TAMRI_TEST_PGPORT"), Env("TAMRI_TEST_PGUSER", "postgres"),
                                     dbname);
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it. A failed
    // connection has to be finished as well.
    std::string err = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("test database connection failed: " + err);
  }
  return c;
}

// Returns rows separated by newlines and columns by "|", so the rows (1, NULL) and (2, x) become
// "1|NULL" and "2|x" on two lines. A statement without a result set gives "". The caller keeps
// ownership of the connection, also when this throws.
std::string Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string err = PQerrorMessage(c);
    PQclear(r);
    throw std::runtime_error("SQL failed: " + sql + ": " + err);
  }
  std::string out;
  if (st == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) {
      if (i) out += "\n";
      for (int j = 0; j < PQnfields(r); ++j) {
        if (j) out += "|";
        out += PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j);
      }
    }
  }
  PQclear(r);
  return out;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tamri-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and returns the same buffer, hence the writable string
  // and the copy into path_.
  char* p = mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and the kernel picks a free one at bind; getsockname then
  // reads it back. The socket is closed before returning, so the port is not reserved for the
  // caller.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

bool RunShell(const std::string& command, std::string* output) {
  output->clear();
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return false;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) output->append(buf, n);
  int status = pclose(p);
  // A command ended by a signal counts as failed, just like a non-zero exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PromtoolAccepts(const std::string& text, std::string* output) {
  TempDir dir;
  WriteFile(dir.File("metrics.txt"), text);
  return RunShell("promtool check metrics < " + dir.File("metrics.txt"), output);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives "", the same as an empty one.
  ss << f.rdbuf();
  return ss.str();
}

bool HavePostgres() { return !Env("TAMRI_TEST_PGHOST").empty() && !Env("TAMRI_TEST_PGPORT").empty(); }

TestDatabase::TestDatabase() {
  if (!HavePostgres()) throw std::runtime_error("no test PostgreSQL configured");
  config_.Host = Env("TAMRI_TEST_PGHOST");
  config_.Port = std::stoi(Env("TAMRI_TEST_PGPORT"));
  config_.User = Env("TAMRI_TEST_PGUSER", "postgres");
  config_.Password = Env("TAMRI_TEST_PGPASSWORD");
  config_.DBName = "tamri_test_" + RandomSuffix();
  config_.TimeZone = "Asia/Shanghai";
  // A database cannot be created or dropped from a session inside itself, so both go through
  // "postgres".
  PGconn* c = Connect("postgres");
  Exec(c, "CREATE DATABASE " + config_.DBName);
  PQfinish(c);
}

TestDatabase::~TestDatabase() {
  // An exception leaving a destructor would terminate the test program, so clean-up is best
  // effort.
  try {
    PGconn* c = Connect("postgres");
    // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
    Exec(c, "DROP DATABASE IF EXISTS " + config_.DBName + " WITH (FORCE)");
    PQfinish(c);
  } catch (...) {
  }
}

std::string TestDatabase::Query(const std::string& sql) const {
  PGconn* c = Connect(config_.DBName);
  try {
    std::string out = Exec(c, sql);
    PQfinish(c);
    return out;
  } catch (...) {
    PQfinish(c);
    throw;
  }
}

std::string MultipartFileBody(const std::string& boundary, const std::string& filename,
                              const std::string& content, const std::string& field) {
  // The line break before the closing boundary belongs to the delimiter, so the content arrives
  // unchanged. The boundary must not occur in the content.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
         "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
         boundary + "--\r\n";
}

}  // namespace tamri::testing
