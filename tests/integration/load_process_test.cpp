// The binary under 1,000 idle keep-alive connections and a flood of slow senders: another
// client keeps getting answers, resident memory stays bounded, and the server closes the idle
// connections after its idle time-out and the slow ones after its read time-out.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/connection_flood.h"
#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/test_support.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionFlood;

constexpr int kIdleSeconds = 6;
constexpr int kReadSeconds = 2;
constexpr size_t kIdle = 1000;
constexpr size_t kSlowHeads = 100;
constexpr size_t kSlowBodies = 100;
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keeps shadow memory and history for every access: a looser bound.
constexpr long long kMemoryBound = 400ll << 20;
#else
constexpr long long kMemoryBound = 150ll << 20;
#endif

// Adds lines to the [server] table of the configuration file ServiceProcess wrote.
void AddServerSettings(const std::string& dir, const std::string& lines) {
  std::string path = dir + "/config.toml";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  size_t at = s.find("[server]\n");
  ASSERT_NE(at, std::string::npos) << s;
  s.insert(at + 9, lines);
  testing::WriteFile(path, s);
}

// The highest resident memory of a process while it runs, sampled every 20 ms.
class MemorySampler {
 public:
  explicit MemorySampler(int pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), testing::ProcessMemoryBytes(pid));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~MemorySampler() {
    stop_ = true;
    thread_.join();
  }
  long long peak() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> peak_{0};
  std::thread thread_;
};

TEST(LoadProcessTest, AnswersUnderIdleAndSlowFloodsAndClosesThemOnTime) {
  TAMRI_REQUIRE_POSTGRES();
  // The test holds about 1,250 descriptors at once.
  ASSERT_GE(testing::RaiseOpenFileLimit(4096), 2048);
  testing::TestDatabase db;
  testing::ServiceProcess service(db.config());
  AddServerSettings(service.dir(), fmt::format("idleTimeoutSeconds = {}\nreadTimeoutSeconds = {}\n",
                                               kIdleSeconds, kReadSeconds));
  // The service starts with a soft open-file limit of 1024 (inherited) and raises it to its
  // hard limit, which the flood needs.
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  rlimit low = ours;
  low.rlim_cur = std::min<rlim_t>(1024, ours.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  bool started = service.Start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_TRUE(started) << service.process().output();
  const int pid = service.process().pid();
  const int port = std::atoi(service.base_url().c_str() + service.base_url().rfind(':') + 1);
  {
    std::ifstream limits(fmt::format("/proc/{}/limits", pid));
    std::string line;
    bool found = false;
    while (std::getline(limits, line)) {
      if (line.rfind("Max open files", 0) != 0) continue;
      found = true;
      std::istringstream fields(line.substr(sizeof "Max open files" - 1));
      std::string soft, hard;
      fields >> soft >> hard;
      EXPECT_EQ(soft, hard) << line;
    }
    EXPECT_TRUE(found);
  }

  const long long rss_before = testing::ProcessMemoryBytes(pid);
  ASSERT_GT(rss_before, 0);
  MemorySampler memory(pid);
  ConnectionFlood flood({.port = port,
                         .idle = kIdle,
                         .slow_heads = kSlowHeads,
                         .slow_bodies = kSlowBodies,
                         .drip = 500ms});
  auto flood_start = std::chrono::steady_clock::now();
  flood.Start();
  ASSERT_TRUE(flood.WaitUntil([](const auto& s) { return s.idle_answered == kIdle; }, 60s))
      << flood.stats().Describe();

  // Meanwhile another client asks on one kept connection and on new ones.
  int asked = 0, answered = 0;
  testing::RawConnection kept(port);
  const std::string request = "GET /api/v1/platform/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto poll_end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < poll_end) {
    for (int fresh = 0; fresh < 2; ++fresh) {
      std::unique_ptr<testing::RawConnection> own;
      testing::RawConnection* conn = &kept;
      if (fresh) conn = (own = std::make_unique<testing::RawConnection>(port)).get();
      asked++;
      if (!conn->Send(request)) continue;
      auto r = conn->Read(10s);
      if (r && r->status == 200 && r->body.find("\"code\":0") != std::string::npos) answered++;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(asked, 10);
  EXPECT_EQ(answered, asked);
  auto during = flood.stats();
  EXPECT_EQ(during.idle_peak_open, kIdle) << during.Describe();

  // Every idle connection is closed by the server, none before its time-out, none much after.
  ASSERT_TRUE(flood.WaitUntil([](const auto& s) { return s.idle_closed == kIdle; },
                              std::chrono::seconds(kIdleSeconds + 30)))
      << flood.stats().Describe();
  auto after = flood.stats();
  EXPECT_GE(after.idle_close_min, kIdleSeconds - 0.5) << after.Describe();
  EXPECT_LE(after.idle_close_max, kIdleSeconds + 5.0) << after.Describe();
  // The slow senders were cut off after the read time-out (a body gets one more second per
  // 8 KiB; these announce 8 KiB), were replaced, and none got an answer.
  EXPECT_GE(after.slow_closed, kSlowHeads + kSlowBodies) << after.Describe();
  EXPECT_LE(after.slow_life_max, kReadSeconds + 1 + 5.0) << after.Describe();
  EXPECT_EQ(after.slow_answered, 0u) << after.Describe();
  EXPECT_EQ(after.failures, 0u) << after.Describe();
  flood.Stop();
  auto took = std::chrono::steady_clock::now() - flood_start;

  const long long peak = memory.peak();
  EXPECT_LT(peak - rss_before, kMemoryBound)
      << "resident memory " << rss_before << " before the flood, peak " << peak;
  // Still serving, and a clean stop.
  testing::RawConnection last(port);
  ASSERT_TRUE(last.Send(request));
  auto r = last.Read(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  service.process().Signal(SIGTERM);
  EXPECT_EQ(service.process().Wait(), 0);
  fmt::print("flood of {:.1f} s: {}; {} of {} other requests answered; resident memory {:.1f} MB "
             "before, peak {:.1f} MB\n",
             std::chrono::duration<double>(took).count(), after.Describe(), answered, asked,
             rss_before / 1048576.0, peak / 1048576.0);
}

}  // namespace
}  // namespace tamri
