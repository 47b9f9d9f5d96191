/*
 * Serves the liveness, readiness and metrics endpoints and the built-in API description, and feeds
 * the metrics registry. Numbers reach /metrics in two ways: ObserveRequest records each request it
 * is given, while RegisterMetricReaders installs callbacks that fetch values held by other
 * modules. MetricsHandler returns the rendered text of that registry. The initialised flag is
 * written through SetServicesInitialised at start-up and read by Readyz, which answers 503 until
 * it is true.
 */
#include "app/operations.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "db/db.h"
#include "http/client_ip.h"
#include "services/imagedownload/imagedownload_service.h"
#include "services/task/task_service.h"
#include "services/webhook/webhook_manager.h"

namespace tamri {
namespace {

// Atomic because start-up writes it while request threads may be reading it. It starts false, and
// stays false when some service failed to initialise.
std::atomic<bool> g_services_initialised{false};

http::Response JsonAnswer(int status, const nlohmann::json& body) {
  http::Response r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// Touches neither the database nor the services, so an outage there does not make the process look
// dead.
http::Response Livez(http::Request&) { return JsonAnswer(200, {{"status", "ok"}}); }

// Checks run from cheapest to dearest and stop at the first failure, so the reason names one cause
// even when several apply.
http::Response Readyz(http::Request&) {
  auto unavailable = [](const std::string& reason) {
    return JsonAnswer(503, {{"status", "unavailable"}, {"reason", reason}});
  };
  if (!g_services_initialised.load()) return unavailable("services not initialised");
  db::Database* d = db::DB();
  if (!d) return unavailable("database not opened");
  // The limit keeps a hanging database from holding the worker that runs this probe for longer
  // than about a second.
  if (auto r = d->PingWithin(std::chrono::seconds(1)); !r)
    return unavailable("database: " + r.error().message());
  return JsonAnswer(200, {{"status", "ok"}});
}

// The handler shares ownership of the list, so it outlives AddOperationRoutes. An empty list
// admits every peer; otherwise the check uses the peer address of the request.
http::Handler MetricsHandler(std::shared_ptr<const http::TrustedProxies> allowed) {
  return [allowed](http::Request& req) {
    if (!allowed->empty() && !allowed->Contains(req.peer_ip)) {
      http::Response r;
      r.status = 403;
      r.content_type = "text/plain; charset=utf-8";
      r.body = "403 Forbidden";
      return r;
    }
    http::Response r;
    // 0.0.4 is the version of the Prometheus text format, not of this program.
    r.content_type = "text/plain; version=0.0.4; charset=utf-8";
    r.body = metrics::Render();
    return r;
  };
}

// Resident memory from /proc/self/statm (pages), 0 when it cannot be read.
double ResidentBytes() {
  // The total size comes first in the file and is read only to get to the resident count. With
  // 4096-byte pages, 25600 resident pages give 104857600 bytes.
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

}  // namespace

// The document, generated from docs/openapi.json at build time.
extern const unsigned char kOpenAPIDocument[];
extern const size_t kOpenAPIDocumentSize;

// The length comes from its own symbol, so the array needs no terminating zero. The view points at
// static data and stays valid for the life of the process.
std::string_view OpenAPIDocument() {
  return {reinterpret_cast<const char*>(kOpenAPIDocument), kOpenAPIDocumentSize};
}

http::Response GetOpenAPIDocument(http::Request&) {
  http::Response r;
  r.body = std::string(OpenAPIDocument());
  return r;
}

void SetServicesInitialised(bool all) { g_services_initialised.store(all); }

// Reads the configuration, so that must be loaded first. These routes get no session check or
// permission middleware. The first route the router refuses ends the loop, with the earlier ones
// already added.
Result<void> AddOperationRoutes(http::Router& router) {
  const Config& cfg = GetConfig();
  std::vector<std::string> bad;
  auto allowed = std::make_shared<const http::TrustedProxies>(
      cfg.Http ? cfg.Http->MetricsAllow : std::vector<std::string>{}, &bad);
  for (const auto& b : bad) NewLogger("main").Warnf("忽略无效的指标访问地址: {}", b);
  // The size must match the indexes filled in below; raise it when adding a route.
  std::vector<http::Route> routes(3);
  routes[0].path = "/livez";
  routes[0].handler = Livez;
  // Livez never blocks, so it can run on the network thread and still answer while the worker pool
  // is busy.
  routes[0].run_inline = true;
  routes[1].path = "/readyz";
  routes[1].handler = Readyz;  // waits up to a second on the database: the worker pool
  routes[2].path = "/metrics";
  routes[2].handler = MetricsHandler(std::move(allowed));
  for (http::Route& route : routes) {
    route.method = "GET";
    route.quiet = true;
    if (auto r = router.Add(std::move(route)); !r) return r;
  }
  return {};
}

void ObserveRequest(std::string_view route, std::string_view method, int status,
                    std::chrono::steady_clock::duration took) {
  // Static references look each metric up once, on the first call; the language makes that
  // initialisation thread-safe.
  static metrics::Counter& requests = metrics::GetCounter(
      "tamri_http_requests_total", "HTTP requests answered, by route pattern, method and status",
      {"route", "method", "code"});
  static metrics::Histogram& latency = metrics::GetHistogram(
      "tamri_http_request_duration_seconds",
      "Time from the arrival of an HTTP request to its answer, by route pattern and method",
      {"route", "method"}, metrics::LatencyBuckets());
  // Unknown paths share one series: the path itself comes from outside.
  std::string pattern = route.empty() ? "unmatched" : std::string(route);
  // Label values must follow the order declared above. A GET of /livez answered with 200 in 5 ms
  // adds one to {/livez, GET, 200} and records 0.005 seconds under {/livez, GET}.
  requests.Inc({pattern, std::string(method), std::to_string(status)});
  latency.Observe({pattern, std::string(method)}, std::chrono::duration<double>(took).count());
}

// A reader whose source is unavailable returns no samples, so the series goes missing instead of
// showing a false 0.
void RegisterMetricReaders() {
  using metrics::Sample;
  metrics::AddGauge("tamri_build_info", "The running version (value 1)", {"version"}, [] {
    return std::vector<Sample>{{{BuildVersion()}, 1}};
  });
  metrics::AddGauge("tamri_process_resident_memory_bytes", "Resident memory of the process",
                    ResidentBytes);
  metrics::AddGauge("tamri_db_connections", "Database pool connections by state (in_use, idle)",
                    {"state"}, [] {
                      db::Database* d = db::IsOpen() ? db::DB() : nullptr;
                      if (!d) return std::vector<Sample>{};
                      db::PoolStats s = d->Stats();
                      // Open connections include the idle ones: 10 open with 4 idle gives 6 in
                      // use.
                      return std::vector<Sample>{{{"in_use"}, double(s.open - s.idle)},
                                                 {{"idle"}, double(s.idle)}};
                    });
  // Every status has a series from the first scrape on, at 0 until a task reaches it.
  metrics::AddGauge("tamri_tasks", "Build tasks by status (counted at most every few seconds)",
                    {"status"}, [] {
                      if (!db::IsOpen()) return std::vector<Sample>{};
                      auto counts = task::CountTasksByStatus();
                      if (!counts) return std::vector<Sample>{};
                      std::map<std::string, double> by_name;
                      // Relies on the status constants being consecutive from pending to error.
                      for (int s = task::kStatusPending; s <= task::kStatusError; ++s)
                        by_name[std::string(task::StatusName(s))] = 0;
                      // Adds instead of assigning, so statuses that share a name are summed: 2 and
                      // 3 become 5.
                      for (const auto& [status, n] : *counts)
                        by_name[std::string(task::StatusName(status))] += double(n);
                      std::vector<Sample> out;
                      for (const auto& [name, n] : by_name) out.push_back({{name}, n});
                      return out;
                    });
  auto cache_gauge = [](const char* name, const char* help,
                        double (*pick)(const imagedownload::CacheUsage&)) {
    // The function pointer is captured by value because the callback outlives this call. Each
    // gauge fetches the usage itself, so the three values may come from slightly different
    // moments.
    metrics::AddGauge(name, help, {}, [pick] {
      auto usage = imagedownload::GetCacheUsage();
      if (!usage) return std::vector<Sample>{};
      return std::vector<Sample>{{{}, pick(*usage)}};
    });
  };
  cache_gauge("tamri_download_cache_bytes",
              "Bytes of image archives in the download cache, room reserved for pulls included",
              [](const imagedownload::CacheUsage& u) { return double(u.bytes); });
  cache_gauge("tamri_download_cache_entries", "Image archives in the download cache",
              [](const imagedownload::CacheUsage& u) { return double(u.entries); });
  cache_gauge("tamri_download_cache_limit_bytes", "Largest size of the download cache",
              [](const imagedownload::CacheUsage& u) { return double(u.max_bytes); });
  metrics::AddCounterReader("tamri_webhook_deliveries_total",
                            "Webhook deliveries (one event to one endpoint) by outcome",
                            {"outcome"}, [] {
                              webhook::DeliveryCounts c = webhook::GetWebhookManager().Counts();
                              return std::vector<Sample>{{{"delivered"}, double(c.delivered)},
                                                         {{"failed"}, double(c.failed)}};
                            });
}

}  // namespace tamri
