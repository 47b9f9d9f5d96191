// The only translation unit that includes the HTTP server library.
#include "http/server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include <restinio/all.hpp>

#include "core/log.h"
#include "core/strings.h"
#include "core/worker_pool.h"
#include "http/envelope.h"

namespace tamri::http {
namespace {

const Log& L() {
  static const Log log = NewLogger("httpserver");
  return log;
}

using RestinioHandle = restinio::running_server_handle_t<restinio::default_traits_t>;

struct ServerState {
  ServerOptions options;
  std::shared_ptr<const Router> router;
  std::unique_ptr<WorkerPool> pool;       // short handlers
  std::unique_ptr<WorkerPool> slow_pool;  // handlers that wait on outside systems or hash passwords
  RestinioHandle handle;
  std::atomic<bool> draining{false};
  std::atomic<int> in_flight{0};
  std::mutex log_mu;
};

std::mutex g_mu;
std::unique_ptr<ServerState> g_state;

void AccessLog(ServerState& s, const Request& req, int status,
               std::chrono::steady_clock::duration took) {
  if (!s.options.access_log) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm);
  double us = std::chrono::duration<double, std::micro>(took).count();
  std::string dur = us < 1000 ? fmt::format("{:.3f}µs", us) : fmt::format("{:.3f}ms", us / 1000);
  std::string line = fmt::format("[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"\n", stamp,
                                 status, dur, req.client_ip, req.method, req.path);
  std::lock_guard lock(s.log_mu);
  fwrite(line.data(), 1, line.size(), stdout);
}

// The access line (at debug level only for quiet routes) and the observer, once per answer.
void Answered(ServerState& s, const Request& req, const Route* route, int status,
              std::chrono::steady_clock::time_point start) {
  auto took = std::chrono::steady_clock::now() - start;
  if (!route || !route->quiet || Log::Enabled(LogLevel::Debug)) AccessLog(s, req, status, took);
  if (s.options.observer) s.options.observer(route ? route->path : "", req.method, status, took);
}

Request ToRequest(const restinio::request_handle_t& rh, const ServerOptions& opts) {
  Request req;
  const auto& h = rh->header();
  req.method = h.method().c_str();
  req.path = std::string(h.path());
  if (req.path.find('%') != std::string::npos) {
    std::string decoded;
    if (Unescape(req.path, &decoded, false)) req.path = std::move(decoded);
  }
  req.raw_query = std::string(h.query());
  req.query = ParseQuery(req.raw_query);
  h.for_each_field([&](const restinio::http_header_field_t& f) {
    std::string name(f.name());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers.emplace_back(std::move(name), std::string(f.value()));
  });
  req.body = rh->body();
  req.peer_ip = rh->remote_endpoint().address().to_string();
  req.client_ip = ClientIP(req.peer_ip, req, opts.trusted);
  return req;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void Send(const restinio::request_handle_t& rh, const Response& r) {
  auto resp = rh->create_response(restinio::http_status_line_t{
      restinio::http_status_code_t{static_cast<std::uint16_t>(r.status)}, Reason(r.status)});
  resp.append_header(restinio::http_field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) resp.append_header(k, v);
  resp.set_body(r.body);
  resp.done();
}

restinio::request_handling_status_t Handle(ServerState& s, restinio::request_handle_t rh) {
  auto start = std::chrono::steady_clock::now();
  Request req = ToRequest(rh, s.options);
  const Route* route = s.router->Find(req.method, req.path);
  if (!route) {
    Response r = NotFoundPlain();
    Send(rh, r);
    Answered(s, req, nullptr, r.status, start);
    return restinio::request_accepted();
  }
  if (route->run_inline) {
    Response r = Router::Run(*route, req);
    Send(rh, r);
    Answered(s, req, route, r.status, start);
    return restinio::request_accepted();
  }
  if (s.draining) {
    Response r = ResponseError(kInternal, "服务正在关闭");
    r.status = 503;
    Send(rh, r);
    Answered(s, req, route, r.status, start);
    return restinio::request_accepted();
  }
  s.in_flight++;
  std::string method = req.method;  // for the observer when the pool refuses the job
  auto job = [&s, route, rh, start, req = std::move(req)]() mutable {
    Response r = Router::Run(*route, req);
    Send(rh, r);
    Answered(s, req, route, r.status, start);
    s.in_flight--;
  };
  WorkerPool& pool = route->slow ? *s.slow_pool : *s.pool;
  if (!pool.TrySubmit(std::move(job))) {
    s.in_flight--;
    Response r = ResponseError(kInternal, "服务繁忙，请稍后重试");
    r.status = 503;
    Send(rh, r);
    if (s.options.observer)
      s.options.observer(route->path, method, r.status, std::chrono::steady_clock::now() - start);
  }
  return restinio::request_accepted();
}

}  // namespace

Result<void> StartServer(const ServerOptions& options, std::shared_ptr<const Router> router,
                         bool fatal_on_error) {
  std::lock_guard lock(g_mu);
  if (g_state) return Fail("server already started");
  auto state = std::make_unique<ServerState>();
  state->options = options;
  state->router = std::move(router);
  size_t workers = options.workers;
  size_t cores = std::max<unsigned>(1, std::thread::hardware_concurrency());
  // Short handlers are bound by CPU and the database: a few threads per core keep the cores
  // busy without making them switch between threads. Slow handlers mostly wait, so they get
  // many threads of their own and never hold up the short ones.
  if (workers == 0) workers = std::max<size_t>(4, cores * 2);
  size_t slow_workers = options.slow_workers;
  if (slow_workers == 0) slow_workers = std::max<size_t>(8, cores * 8);
  state->pool = std::make_unique<WorkerPool>(workers, options.queue_capacity);
  state->slow_pool = std::make_unique<WorkerPool>(slow_workers, options.queue_capacity);
  ServerState* sp = state.get();
  try {
    auto settings = restinio::server_settings_t<restinio::default_traits_t>{}
                        .port(static_cast<std::uint16_t>(options.port))
                        .address(options.host.empty() ? "0.0.0.0" : options.host)
                        .request_handler([sp](auto rh) { return Handle(*sp, std::move(rh)); })
                        .read_next_http_message_timelimit(std::chrono::minutes(5))
                        .write_http_response_timelimit(std::chrono::hours(1))
                        .handle_request_timeout(std::chrono::hours(24))
                        .incoming_http_msg_limits(
                            restinio::incoming_http_msg_limits_t{}.max_body_size(options.max_body))
                        .max_pipelined_requests(16);
    state->handle = restinio::run_async(restinio::own_io_context(), std::move(settings),
                                        std::max<size_t>(1, options.io_threads));
  } catch (const std::exception& e) {
    if (fatal_on_error) L().Fatal("failed to start server", {{"error", e.what()}});
    return Fail(e.what());
  }
  g_state = std::move(state);
  return {};
}

void StopServer() {
  std::unique_ptr<ServerState> state;
  {
    std::lock_guard lock(g_mu);
    state = std::move(g_state);
  }
  if (!state) return;
  state->draining = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool idle = state->pool->WaitIdle(deadline) && state->slow_pool->WaitIdle(deadline);
  while (idle && state->in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!idle || state->in_flight.load() > 0)
    L().Error("server forced to shutdown", {{"error", "context deadline exceeded"}});
  state->handle->stop();
  state->handle->wait();
  // Requests still running past the limit finish on the pool before it goes away.
  state->pool->Shutdown();
  state->slow_pool->Shutdown();
  L().Info("server exited gracefully");
}

}  // namespace tamri::http
