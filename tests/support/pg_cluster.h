// A PostgreSQL cluster of a test's own, in a temporary directory, run through scripts/pg.sh, for
// tests that stop and start the database under a running service.
#pragma once

#include <string>

#include "support/test_support.h"

namespace tamri::testing {

class PgCluster {
 public:
  PgCluster();
  // Stops the cluster; the directory goes with the object.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Starts it (creating it on first use) on its port; waits until it accepts connections.
  bool Start();
  // A fast shutdown: open sessions are ended, the server is gone when this returns.
  bool Stop();
  int port() const { return port_; }
  // Points TAMRI_TEST_PGHOST/PORT/USER at this cluster, so TestDatabase creates its databases
  // here.
  void UseForTestDatabases() const;

 private:
  std::string data() const { return dir_.path() + "/data"; }
  TempDir dir_;
  int port_;
};

}  // namespace tamri::testing
