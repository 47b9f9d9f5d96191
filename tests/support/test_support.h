#pragma once

#include <chrono>
#include <string>
#include <thread>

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

// Checks `check` every `step` until it holds (true) or `limit` has passed (false).
template <typename F>
bool Eventually(F check, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// A multipart/form-data body of one file part (sent with the Content-Type
// "multipart/form-data; boundary=<boundary>").
std::string MultipartFileBody(const std::string& boundary, const std::string& filename,
                              const std::string& content, const std::string& field = "file");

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
