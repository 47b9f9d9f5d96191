// A full-distribution re-sync (60,000 packages) interrupted in the service process: killed while
// the new package list streams to the database, killed while the old rows are retired, and shut
// down with SIGTERM while the list streams. After each the source is not left syncing, its live
// packages are exactly the old or exactly the new list, and the next sync succeeds.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "fakes/common/http_server.h"
#include "support/service_process.h"
#include "support/test_support.h"
#include "support/yum_fixture.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceProcess;
using testing::TempDir;
using testing::TestDatabase;

constexpr int kPackages = 60000;

// Where the re-sync is interrupted.
enum class Cut {
  kMidCopy,     // the new rows are streaming to the database (COPY under way)
  kListWritten  // the item's list is written; old rows are being retired, then the commit
};

struct Case {
  const char* name;
  int signal;
  Cut cut;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SyncFaultTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    repos_ = new TempDir();
    testing::WriteGeneratedRepo(repos_->File("old"), kPackages, 1);
    testing::WriteGeneratedRepo(repos_->File("new"), kPackages, 2);
  }
  static void TearDownTestSuite() {
    delete repos_;
    repos_ = nullptr;
  }
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    db_ = std::make_unique<TestDatabase>();
    svc_ = std::make_unique<ServiceProcess>(
        db_->config(), std::map<std::string, std::string>{{"TMPDIR", tmp_.path()}});
    ASSERT_TRUE(svc_->Start()) << svc_->process().output();
  }

  std::string Catalogue(int64_t id) { return testing::LivePackages(*db_, id); }
  // Rows the COPY of this database has taken so far; -1 when no COPY is running.
  int64_t CopiedRows() {
    return std::stoll(
        db_->Query("SELECT coalesce(max(tuples_processed), -1) FROM pg_stat_progress_copy "
                   "WHERE datname = current_database()"));
  }
  size_t SyncDirs() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      n += e.path().filename().string().starts_with("yumcache_");
    return n;
  }

  static TempDir* repos_;
  TempDir tmp_;  // the process's temporary directory
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ServiceProcess> svc_;
};

TempDir* SyncFaultTest::repos_ = nullptr;

std::string Head(const std::string& catalogue) { return catalogue.substr(0, catalogue.find('\n')); }

TEST_P(SyncFaultTest, InterruptedResyncLeavesOldOrNewCatalogue) {
  const Case c = GetParam();
  testing::RepoDirServer server;
  server.Serve(repos_->File("old"));
  auto added = svc_->Post("/repo/add", {{"repoid", "os"},
                                        {"reponame", "OS"},
                                        {"urls", {{{"url", server.url()}, {"arch", "x86_64"}}}}});
  ASSERT_TRUE(added && (*added)["code"] == 0) << (added ? added->dump() : added.error().message());
  const int64_t id = std::stoll(db_->Query("SELECT id FROM repos WHERE repo_id = 'os'"));
  auto first = svc_->Post("/repo/sync", {{"id", id}}, 240s);
  ASSERT_TRUE(first && (*first)["code"] == 0) << (first ? first->dump() : first.error().message());
  const std::string old_catalogue = Catalogue(id);
  ASSERT_EQ(Head(old_catalogue), std::to_string(kPackages));

  server.Serve(repos_->File("new"));
  auto cut = std::async(std::launch::async, [&] {
    return svc_->Post("/repo/sync", {{"id", id}}, 240s);
  });
  const auto limit = std::chrono::steady_clock::now() + 180s;
  if (c.cut == Cut::kMidCopy) {
    // A third of the list is in; the rest is still to come.
    int64_t copied = -1;
    while (std::chrono::steady_clock::now() < limit && copied < kPackages / 3) {
      copied = CopiedRows();
      if (copied < kPackages / 3) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(copied, kPackages / 3) << svc_->process().output();
    ASSERT_LT(copied, kPackages) << "the COPY ended before the signal";
  } else {
    ASSERT_TRUE(svc_->process().WaitFor(fmt::format("包数量: {}", kPackages), 180s))
        << svc_->process().output();
  }
  const auto signalled = std::chrono::steady_clock::now();
  svc_->process().Signal(c.signal);
  const int status = svc_->process().Wait(15s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  auto answer = cut.get();

  if (c.signal == SIGTERM) {
    // The sync gives up at its next check; the server's drain (5 s) is not even needed.
    EXPECT_EQ(status, 0) << svc_->process().output();
    EXPECT_LT(took, 5500ms);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ((*answer)["code"], -4) << answer->dump();
    EXPECT_EQ((*answer)["error"], "服务正在关闭，同步已中止");
    EXPECT_EQ(svc_->process().output().find("server forced to shutdown"), std::string::npos);
    EXPECT_EQ(SyncDirs(), 0u);
    EXPECT_EQ(db_->Query(fmt::format("SELECT syncing FROM repos WHERE id = {}", id)), "f");
  } else {
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_FALSE(answer.has_value());
  }

  ASSERT_TRUE(svc_->Start()) << svc_->process().output();
  EXPECT_EQ(db_->Query(fmt::format("SELECT syncing FROM repos WHERE id = {}", id)), "f");
  const std::string after = Catalogue(id);
  auto again = svc_->Post("/repo/sync", {{"id", id}}, 240s);
  ASSERT_TRUE(again && (*again)["code"] == 0) << (again ? again->dump() : again.error().message());
  const std::string new_catalogue = Catalogue(id);
  ASSERT_EQ(Head(new_catalogue), std::to_string(kPackages));
  ASSERT_NE(old_catalogue, new_catalogue);
  if (c.cut == Cut::kMidCopy) {
    // Nothing can have committed before the list was complete.
    EXPECT_TRUE(after == old_catalogue) << "live rows after the cut: " << Head(after);
  } else {
    EXPECT_TRUE(after == old_catalogue || after == new_catalogue)
        << "live rows after the cut: " << Head(after);
  }
  // The rows written by the cut sync's transaction went with it: one live row per package.
  EXPECT_EQ(db_->Query(fmt::format("SELECT count(DISTINCT (name, version, release, epoch)) "
                                   "FROM packages WHERE repo_id = {} AND deleted_at IS NULL",
                                   id)),
            std::to_string(kPackages));
}

INSTANTIATE_TEST_SUITE_P(Cuts, SyncFaultTest,
                         ::testing::Values(Case{"KillMidCopy", SIGKILL, Cut::kMidCopy},
                                           Case{"KillListWritten", SIGKILL, Cut::kListWritten},
                                           Case{"TermMidCopy", SIGTERM, Cut::kMidCopy}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tamri
