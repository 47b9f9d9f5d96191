// PostgreSQL restarted under API load, on a cluster of the test's own, while the service process
// keeps running: during the outage the database routes fail fast with -4 and the rest answer
// as before; soon after the database is back every route answers normally, without a restart of
// the service.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "support/pg_cluster.h"
#include "support/service_process.h"
#include "support/test_support.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ServiceProcess;

// One answered (or failed) request of the load.
struct Sample {
  std::string route;
  Clock::time_point sent;
  Clock::duration took;
  int code;          // the envelope's code; kTransport when no JSON answer came
  std::string text;  // the error text or the transport failure
};
constexpr int kTransport = 1000;

const std::vector<std::string> kRoutes = {"/platform/info", "/role/list", "/repo/list"};

Sample Call(ServiceProcess& svc, const std::string& route) {
  Sample s{route, Clock::now(), {}, kTransport, ""};
  // The limit only bounds the test; the checks below want answers well within it.
  auto r = svc.Call("GET", route, "", "", 10s);
  s.took = Clock::now() - s.sent;
  if (!r) {
    s.text = r.error().message();
  } else {
    s.code = (*r).value("code", kTransport);
    s.text = (*r).value("error", "");
  }
  return s;
}

std::string Describe(const Sample& s, Clock::time_point origin) {
  return fmt::format("{} sent at +{} ms, took {} ms, code {} {}", s.route,
                     std::chrono::duration_cast<std::chrono::milliseconds>(s.sent - origin).count(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(s.took).count(), s.code,
                     s.text);
}

// 24 requests at once over the routes.
std::vector<Sample> Burst(ServiceProcess& svc) {
  std::vector<std::future<Sample>> calls;
  for (int i = 0; i < 24; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] { return Call(svc, kRoutes[i % 3]); }));
  std::vector<Sample> out;
  for (auto& f : calls) out.push_back(f.get());
  return out;
}

// The service process on a database of a cluster of the test's own, which the test stops and
// starts.
class DbRestartFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/lib/postgresql")) GTEST_SKIP() << "no PostgreSQL server";
    ASSERT_TRUE(cluster_.Start());
    cluster_.UseForTestDatabases();
    db_ = std::make_unique<testing::TestDatabase>();
    svc_ = std::make_unique<ServiceProcess>(db_->config());
    ASSERT_TRUE(svc_->Start()) << svc_->process().output();
    ASSERT_FALSE(svc_->Token().empty()) << svc_->process().output();
  }
  void TearDown() override {
    if (!svc_) return;
    svc_->process().Signal(SIGTERM);
    EXPECT_EQ(svc_->process().Wait(), 0) << svc_->process().output();
  }

  testing::PgCluster cluster_;
  std::unique_ptr<testing::TestDatabase> db_;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(DbRestartFaultTest, RoutesFailFastDuringOutageAndRecoverWithoutRestart) {
  ServiceProcess& svc = *svc_;
  for (const auto& route : kRoutes) {
    Sample s = Call(svc, route);
    ASSERT_EQ(s.code, 0) << Describe(s, s.sent);
  }

  // Four clients, each going round the routes until told to stop.
  std::mutex mu;
  std::vector<Sample> samples;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      for (size_t n = i; !stop; ++n) {
        Sample s = Call(svc, kRoutes[n % kRoutes.size()]);
        {
          std::lock_guard lock(mu);
          samples.push_back(std::move(s));
        }
        std::this_thread::sleep_for(5ms);  // steady load, not a benchmark
      }
    });
  }
  const auto origin = Clock::now();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(cluster_.Stop());
  const auto down = Clock::now();
  std::this_thread::sleep_for(3s);
  const auto restarting = Clock::now();
  ASSERT_TRUE(cluster_.Start());
  const auto back = Clock::now();
  std::this_thread::sleep_for(7s);
  stop = true;
  clients.clear();

  // More clients at once than the load had: idle connections from before the restart that the
  // load did not happen to reuse must not fail them.
  for (const Sample& s : Burst(svc))
    EXPECT_EQ(s.code, 0) << "burst after recovery: " << Describe(s, origin);

  EXPECT_EQ(svc.process().Wait(1ms), -1) << "the service ended:\n" << svc.process().output();
  int during = 0;
  Clock::time_point last_failure = back;
  for (const auto& s : samples) {
    EXPECT_LT(s.took, 2s) << Describe(s, origin);
    EXPECT_NE(s.code, kTransport) << Describe(s, origin);
    if (s.route == "/platform/info") {
      EXPECT_EQ(s.code, 0) << "needs no database: " << Describe(s, origin);
      continue;
    }
    // A page read just before the stop may still be answered from the read cache, which keeps
    // results for at most a second.
    if (s.sent >= down + 1050ms && s.sent + s.took < restarting) {
      ++during;
      EXPECT_EQ(s.code, -4) << "during the outage: " << Describe(s, origin);
      EXPECT_FALSE(s.text.empty()) << Describe(s, origin);
    }
    if (s.sent >= back && s.code != 0) last_failure = std::max(last_failure, s.sent + s.took);
  }
  EXPECT_GT(during, 10) << "the load did not reach the outage";
  const auto recovery = std::chrono::duration_cast<std::chrono::milliseconds>(last_failure - back);
  Clock::duration slowest{};
  for (const auto& s : samples) slowest = std::max(slowest, s.took);
  std::printf(
      "requests: %zu, during the outage: %d, slowest %lld ms, last failure %lld ms after the "
      "database was back\n",
      samples.size(), during,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
      static_cast<long long>(recovery.count()));
  EXPECT_LT(recovery, 5s);
  for (const auto& s : samples)
    if (s.sent >= back + 5s)
      EXPECT_EQ(s.code, 0) << "5 s after the restart: " << Describe(s, origin);
}

// A restart while nobody calls: the connections opened before it sit idle in the pool, and the
// first callers after the database is back must not be the ones to find them dead.
TEST_F(DbRestartFaultTest, QuietRestartLeavesNoDeadConnections) {
  auto burst = [&](const char* when) {
    for (const Sample& s : Burst(*svc_)) {
      EXPECT_EQ(s.code, 0) << when << ": " << Describe(s, s.sent);
      EXPECT_LT(s.took, 2s) << when << ": " << Describe(s, s.sent);
    }
  };
  burst("before the restart");  // fills the pool with idle connections
  ASSERT_TRUE(cluster_.Stop());
  ASSERT_TRUE(cluster_.Start());
  std::this_thread::sleep_for(5s);
  burst("5 s after the restart");
  burst("again");
}

}  // namespace
}  // namespace tamri
