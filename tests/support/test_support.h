#pragma once

#include <string>

#include "core/config.h"

namespace tamri::testing {

// A directory under the system temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// Runs a shell command; true when it exited with 0. `output` gets its standard output and error.
bool RunShell(const std::string& command, std::string* output);
// `promtool check metrics` on the text (format and lint); its complaints in `output`.
bool PromtoolAccepts(const std::string& text, std::string* output);

// True when the test PostgreSQL cluster is configured (TAMRI_TEST_PGHOST, TAMRI_TEST_PGPORT,
// TAMRI_TEST_PGUSER, set by scripts/test.sh).
bool HavePostgres();

// A fresh, empty database on the test cluster, dropped on destruction.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  const DBConfig& config() const { return config_; }
  // Runs SQL on a separate connection (test set-up and checks); throws on failure.
  std::string Query(const std::string& sql) const;

 private:
  DBConfig config_;
};

}  // namespace tamri::testing

#define TAMRI_REQUIRE_POSTGRES()                                              \
  do {                                                                        \
    if (!::tamri::testing::HavePostgres())                                    \
      GTEST_SKIP() << "no test PostgreSQL (run through scripts/test.sh)";     \
  } while (0)
