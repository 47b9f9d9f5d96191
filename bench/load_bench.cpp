// GET /api/v1/platform/info of the running service under 1,000 idle keep-alive connections and
// a flood of slow senders (slowloris: heads trickled one header line at a time, bodies a few
// bytes at a time, each replaced when the server closes it):
//   load_bench [--idle N] [--slow-heads N] [--slow-bodies N] [--drip-ms MS] [--seconds S]
//              [--quiet-seconds S] [--pause-ms MS] [--fresh-every K]
// Needs a PostgreSQL named by TAMRI_TEST_PGHOST/PGPORT/PGUSER (bench/load_bench.sh starts a
// throwaway one). Starts tamri (legacy platform, a fresh database, in-process stand-ins for
// Jenkins and the broker, the default time-outs: 60 s idle, 20 s read), then measures the
// latency of requests sent one after another, --pause-ms apart, on one kept connection and
// (every --fresh-every-th) each on a new connection: --quiet-seconds on the quiet service, then
// --seconds with the flood held open (slow senders are cut off after the read time-out and
// replaced, so the measurement spans that churn).
// Prints p50/p90/p99/max of each, the flood's state, the service's resident memory before the
// flood and its peak during it (VmHWM reset through /proc/PID/clear_refs, and a 20 ms VmRSS
// sampler), and the load average.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "support/connection_flood.h"
#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/test_support.h"

namespace ts = tamri::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Latencies {
  std::vector<double> kept_ms;   // on one kept connection
  std::vector<double> fresh_ms;  // each on a new connection, connect included
  int failed = 0;
};

const std::string kRequest = "GET /api/v1/platform/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Requests one after another for `seconds`, `pause` apart: on one kept connection, and every
// `fresh_every`-th on a new connection.
Latencies Measure(int port, double seconds, std::chrono::milliseconds pause, int fresh_every) {
  Latencies out;
  std::unique_ptr<ts::RawConnection> kept;
  auto end = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; Clock::now() < end; ++i) {
    bool fresh = fresh_every > 0 && i % fresh_every == fresh_every - 1;
    auto t0 = Clock::now();
    std::unique_ptr<ts::RawConnection> own;
    if (!fresh && !kept) kept = std::make_unique<ts::RawConnection>(port);
    if (fresh) own = std::make_unique<ts::RawConnection>(port);
    ts::RawConnection& conn = fresh ? *own : *kept;
    bool ok = conn.ok() && conn.Send(kRequest);
    auto r = ok ? conn.Read(10s) : std::nullopt;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r && r->status == 200) {
      (fresh ? out.fresh_ms : out.kept_ms).push_back(ms);
    } else {
      out.failed++;
      if (!fresh) kept.reset();
    }
    std::this_thread::sleep_for(pause);
  }
  return out;
}

void PrintOne(const char* what, const std::vector<double>& ms) {
  fmt::print("  {:<28} n={:<6} p50={:7.3f} ms  p90={:7.3f} ms  p99={:7.3f} ms  max={:7.3f} ms\n",
             what, ms.size(), Percentile(ms, 50), Percentile(ms, 90), Percentile(ms, 99),
             ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
}

void Print(const Latencies& l) {
  PrintOne("kept connection", l.kept_ms);
  PrintOne("new connection per request", l.fresh_ms);
  std::vector<double> all = l.kept_ms;
  all.insert(all.end(), l.fresh_ms.begin(), l.fresh_ms.end());
  PrintOne("all", all);
  fmt::print("  failed: {}\n", l.failed);
}

}  // namespace

int main(int argc, char** argv) {
  size_t idle = 1000, slow_heads = 100, slow_bodies = 100;
  int drip_ms = 1000, pause_ms = 2, fresh_every = 10;
  double seconds = 30, quiet_seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    double v = std::atof(argv[i + 1]);
    if (a == "--idle")
      idle = static_cast<size_t>(v);
    else if (a == "--slow-heads")
      slow_heads = static_cast<size_t>(v);
    else if (a == "--slow-bodies")
      slow_bodies = static_cast<size_t>(v);
    else if (a == "--drip-ms")
      drip_ms = static_cast<int>(v);
    else if (a == "--seconds")
      seconds = v;
    else if (a == "--quiet-seconds")
      quiet_seconds = v;
    else if (a == "--pause-ms")
      pause_ms = static_cast<int>(v);
    else if (a == "--fresh-every")
      fresh_every = static_cast<int>(v);
    else {
      fmt::print(stderr, "unknown option {}\n", a);
      return 2;
    }
  }
  const auto pause = std::chrono::milliseconds(pause_ms);
  long long fd_limit =
      ts::RaiseOpenFileLimit(static_cast<long long>(idle + slow_heads + slow_bodies) + 1024);
  if (fd_limit < static_cast<long long>(idle + slow_heads + slow_bodies) + 64) {
    fmt::print(stderr, "open file limit {} is too low\n", fd_limit);
    return 1;
  }
  try {
    ts::TestDatabase db;
    ts::ServiceProcess service(db.config());
    if (!service.Start()) {
      fmt::print(stderr, "service did not start:\n{}\n", service.process().output());
      return 1;
    }
    const int pid = service.process().pid();
    const std::string base = service.base_url();
    const int port = std::atoi(base.c_str() + base.rfind(':') + 1);
    fmt::print("tamri pid {} on {}; load average {}\n", pid, base, LoadAverage());

    Measure(port, 1, pause, fresh_every);  // warm-up
    fmt::print("quiet service, {} s:\n", quiet_seconds);
    Print(Measure(port, quiet_seconds, pause, fresh_every));

    const long long rss_before = ts::ProcessMemoryBytes(pid);
    bool hwm_reset = ts::ResetPeakMemory(pid);
    std::atomic<bool> stop{false};
    std::atomic<long long> sampled{0};
    std::thread sampler([&] {
      while (!stop) {
        sampled = std::max(sampled.load(), ts::ProcessMemoryBytes(pid));
        std::this_thread::sleep_for(20ms);
      }
    });
    ts::ConnectionFlood flood({.port = port,
                               .idle = idle,
                               .slow_heads = slow_heads,
                               .slow_bodies = slow_bodies,
                               .drip = std::chrono::milliseconds(drip_ms)});
    auto t0 = Clock::now();
    flood.Start();
    bool up = flood.WaitUntil(
        [&](const ts::ConnectionFlood::Stats& s) {
          return s.idle_answered == idle && s.slow_open >= slow_heads + slow_bodies;
        },
        120s);
    fmt::print("flood {} after {:.2f} s: {}\n", up ? "up" : "NOT up",
               std::chrono::duration<double>(Clock::now() - t0).count(), flood.stats().Describe());
    fmt::print(
        "{} s under {} idle keep-alive connections, {} slow heads, {} slow bodies (drip {} ms):\n",
        seconds, idle, slow_heads, slow_bodies, drip_ms);
    Print(Measure(port, seconds, pause, fresh_every));
    auto s = flood.stats();
    fmt::print("flood after the measurement: {}\n", s.Describe());
    flood.Stop();
    stop = true;
    sampler.join();
    long long hwm = ts::ProcessMemoryBytes(pid, "VmHWM");
    long long peak = hwm_reset ? std::max(hwm, sampled.load()) : sampled.load();
    fmt::print("resident memory: {:.1f} MB before the flood, peak {:.1f} MB (+{:.1f} MB){}\n",
               rss_before / 1048576.0, peak / 1048576.0, (peak - rss_before) / 1048576.0,
               hwm_reset ? "" : " (sampled; VmHWM could not be reset)");
    fmt::print("load average {}\n", LoadAverage());
    service.process().Signal(SIGTERM);
    service.process().Wait();
  } catch (const std::exception& e) {
    fmt::print(stderr, "load_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
