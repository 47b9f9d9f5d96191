// Software-source syncs in the service process: a kill in the middle of a sync, shutdown during
// a sync that a silent repository holds, and the temporary directories killed syncs leave.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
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
using nlohmann::json;
using testing::ServiceProcess;
using testing::TempDir;
using testing::TestDatabase;

// A repository whose index is served at once but whose database download never ends: the
// answer's head and a first part of the body are sent, then nothing until the test ends.
class StallingRepoServer {
 public:
  StallingRepoServer() {
    testing::RepomdEntry e;
    e.href = "repodata/stalled-primary.sqlite.gz";
    e.checksum = std::string(64, 'a');
    e.open_checksum = std::string(64, 'b');
    e.size = 50 << 20;
    e.open_size = 200 << 20;
    repomd_ = testing::RepomdXml({e});
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 16);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~StallingRepoServer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    acceptor_.join();
    for (auto& w : workers_) w.join();
    for (int fd : fds_) close(fd);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/repo/", port_); }
  // True once the database download has started and stalled.
  bool stalled() const { return stalled_.load(); }

 private:
  void Serve(int fd) {
    std::string buf;
    char chunk[4096];
    while (true) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      bool is_head = head.starts_with("HEAD ");
      std::string target = head.substr(head.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      std::string body = target == "/repo/" ? "index"
                         : target.ends_with("repomd.xml") ? repomd_
                                                           : "";
      if (target.ends_with(".sqlite.gz")) {
        std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 52428800\r\n\r\n" + std::string(1000, 'x');
        send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        stalled_ = true;
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return done_; });
        return;
      }
      int status = body.empty() ? 404 : 200;
      std::string answer = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n", status, body.size());
      if (!is_head) answer += body;
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  std::string repomd_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stalled_{false};
};

std::vector<std::string> CacheDirs(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("yumcache_")) out.push_back(e.path().filename());
  return out;
}

class RepoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    db_ = std::make_unique<TestDatabase>();
    svc_ = std::make_unique<ServiceProcess>(db_->config(),
                                            std::map<std::string, std::string>{{"TMPDIR", tmp_.path()}});
    ASSERT_TRUE(svc_->Start()) << svc_->process().output();
  }
  int64_t AddSource(const std::string& url) {
    auto r = svc_->Post("/repo/add", {{"repoid", "os"},
                                      {"reponame", "OS"},
                                      {"urls", {{{"url", url}, {"arch", "x86_64"}}}}});
    EXPECT_TRUE(r && (*r)["code"] == 0) << (r ? r->dump() : r.error().message());
    return std::stoll(db_->Query("SELECT id FROM repos WHERE repo_id = 'os'"));
  }
  std::string Catalogue(int64_t id) { return testing::LivePackages(*db_, id); }

  TempDir tmp_;  // the process's temporary directory
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ServiceProcess> svc_;
};

// A kill while a sync writes leaves either the old or the new package list, never a mix.
TEST_F(RepoProcessTest, KillDuringSyncLeavesOldOrNewCatalogue) {
  TempDir repos;
  // Different sizes, so that the log line of each sync can be told apart.
  constexpr int kOld = 15000, kNew = 15001;
  testing::WriteGeneratedRepo(repos.File("old"), kOld, 1);
  testing::WriteGeneratedRepo(repos.File("new"), kNew, 2);
  testing::RepoDirServer server;
  server.Serve(repos.File("old"));
  int64_t id = AddSource(server.url());
  auto first = svc_->Post("/repo/sync", {{"id", id}}, std::chrono::seconds(300));
  ASSERT_TRUE(first && (*first)["code"] == 0) << (first ? first->dump() : first.error().message());
  const std::string old_catalogue = Catalogue(id);

  server.Serve(repos.File("new"));
  auto cut = std::async(std::launch::async, [&] {
    return svc_->Post("/repo/sync", {{"id", id}}, std::chrono::seconds(300));
  });
  // The item's package list has been read and written; the rest of the sync is under way.
  ASSERT_TRUE(svc_->process().WaitFor(fmt::format("包数量: {}", kNew), std::chrono::seconds(300)))
      << svc_->process().output();
  svc_->process().Signal(SIGKILL);
  EXPECT_FALSE(cut.get().has_value());
  svc_->process().Wait();

  ASSERT_TRUE(svc_->Start()) << svc_->process().output();
  const std::string after_crash = Catalogue(id);
  EXPECT_EQ(db_->Query(fmt::format("SELECT syncing FROM repos WHERE id = {}", id)), "f");
  auto again = svc_->Post("/repo/sync", {{"id", id}}, std::chrono::seconds(300));
  ASSERT_TRUE(again && (*again)["code"] == 0) << (again ? again->dump() : again.error().message());
  const std::string new_catalogue = Catalogue(id);
  ASSERT_NE(old_catalogue, new_catalogue);
  EXPECT_TRUE(after_crash == old_catalogue || after_crash == new_catalogue)
      << "live rows after the crash: " << after_crash.substr(0, after_crash.find('\n'))
      << ", old: " << old_catalogue.substr(0, old_catalogue.find('\n'))
      << ", new: " << new_catalogue.substr(0, new_catalogue.find('\n'));
}

// SIGTERM during a sync that a silent repository holds: the sync is abandoned within the
// drain (the request answered with an error, its directory removed, the flag cleared) and the
// process exits 0.
TEST_F(RepoProcessTest, ShutdownAbandonsStalledSync) {
  StallingRepoServer server;
  int64_t id = AddSource(server.url());
  auto sync = std::async(std::launch::async, [&] {
    return svc_->Post("/repo/sync", {{"id", id}}, std::chrono::seconds(300));
  });
  for (int i = 0; i < 600 && !server.stalled(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(server.stalled()) << svc_->process().output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CacheDirs(tmp_.path()).size(), 1u);

  auto start = std::chrono::steady_clock::now();
  svc_->process().Signal(SIGTERM);
  int status = svc_->process().Wait(std::chrono::seconds(15));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 0) << svc_->process().output();
  EXPECT_LT(took, std::chrono::milliseconds(5500));
  auto answer = sync.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ((*answer)["code"], -4);
  EXPECT_EQ((*answer)["error"], "服务正在关闭，同步已中止");
  EXPECT_EQ(svc_->process().output().find("server forced to shutdown"), std::string::npos);
  EXPECT_TRUE(CacheDirs(tmp_.path()).empty());
  EXPECT_EQ(db_->Query(fmt::format("SELECT syncing FROM repos WHERE id = {}", id)), "f");
}

// At start the directories of killed syncs go; one that a running sync holds (locked) stays.
TEST_F(RepoProcessTest, StartRemovesLeftoverSyncDirectories) {
  svc_->process().Signal(SIGTERM);
  ASSERT_EQ(svc_->process().Wait(), 0);
  for (const char* dead : {"yumcache_a1b2c3", "yumcache_d4e5f6"}) {
    fs::create_directories(tmp_.File(dead) + "/gen");
    testing::WriteFile(tmp_.File(dead) + "/gen/primary_db.sqlite", std::string(4096, 'x'));
  }
  fs::create_directories(tmp_.File("yumcache_live"));
  int held = open(tmp_.File("yumcache_live").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  fs::create_directories(tmp_.File("unrelated"));

  ASSERT_TRUE(svc_->Start()) << svc_->process().output();
  for (int i = 0; i < 100 && CacheDirs(tmp_.path()).size() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CacheDirs(tmp_.path()), std::vector<std::string>{"yumcache_live"});
  EXPECT_TRUE(fs::exists(tmp_.File("unrelated")));
  close(held);
}

}  // namespace
}  // namespace tamri
