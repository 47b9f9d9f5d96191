#include "support/pg_cluster.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>

namespace tamri::testing {
namespace {

bool RunPg(const std::string& command) {
  std::string line = fmt::format("bash -c 'source \"{}scripts/pg.sh\" && {}' >/dev/null 2>&1",
                                 TAMRI_SOURCE_DIR, command);
  return std::system(line.c_str()) == 0;
}

}  // namespace

PgCluster::PgCluster() : port_(FreePort()) {
  // The server runs as "postgres" when the test runs as root: it must reach the data directory.
  chmod(dir_.path().c_str(), 0755);
}

PgCluster::~PgCluster() { (void)Stop(); }

bool PgCluster::Start() { return RunPg(fmt::format("pg_start '{}' {}", data(), port_)); }

bool PgCluster::Stop() { return RunPg(fmt::format("pg_stop '{}'", data())); }

void PgCluster::UseForTestDatabases() const {
  setenv("TAMRI_TEST_PGHOST", "127.0.0.1", 1);
  setenv("TAMRI_TEST_PGPORT", std::to_string(port_).c_str(), 1);
  setenv("TAMRI_TEST_PGUSER", "postgres", 1);
}

}  // namespace tamri::testing
