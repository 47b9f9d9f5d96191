// The only translation unit that includes the HTTP server library.
#include "http/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <restinio/all.hpp>

#include "core/log.h"
#include "core/strings.h"
#include "core/util.h"
#include "core/worker_pool.h"
#include "http/envelope.h"
#include "http/server_gate.h"

namespace tamri::http {
namespace {

const Log& L() {
  static const Log log = NewLogger("httpserver");
  return log;
}

namespace asio = restinio::asio_ns;

// Bodies up to this size on a route with a session check are read before the check (the check
// then runs with the route's middleware), as long as the bodies read that way fit in
// kUncheckedBodyMemory together; larger ones wait for the session check on their headers.
constexpr uint64_t kUncheckedBodyBytes = 64 << 10;
constexpr uint64_t kUncheckedBodyMemory = 4 << 20;

// What the server decided for one request from its head, until the request reaches Handle.
struct Ticket {
  BodyReservation reservation;     // the body's share of the budgets, held until it is answered
  std::optional<Response> answer;  // refused unread with this answer (the route's precheck)
  std::optional<uint64_t> unread_size;  // refused unread: above the route's limit
  bool busy = false;                    // refused unread: no room for its body
};

// What every connection's gate needs: the routes, the budgets and the tickets on their way
// from the gate to Handle.
struct GateContext {
  std::shared_ptr<const Router> router;
  std::shared_ptr<BodyBudget> budget;     // every body in flight
  std::shared_ptr<BodyBudget> unchecked;  // bodies read before any session check
  uint64_t drain_limit = 0;  // a refused body up to this is read and dropped, keeping the
                             // connection; a larger one (or a chunked one) closes it
  std::string marker;        // header field (lower case) that carries a ticket to Handle
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds read_timeout{0};
  std::function<bool(std::function<void()>)> submit;  // runs a precheck off the network thread
  std::mutex mu;
  uint64_t next_ticket = 1;
  std::unordered_map<uint64_t, Ticket> tickets;
};

std::mutex g_gate_mu;
std::shared_ptr<GateContext> g_gate;

std::shared_ptr<GateContext> CurrentGate() {
  std::lock_guard lock(g_gate_mu);
  return g_gate;
}

// The path of a request target: up to the query or fragment, percent-decoded.
std::string TargetPath(std::string_view target) {
  std::string path(target.substr(0, target.find_first_of("?#")));
  if (path.find('%') != std::string::npos) {
    std::string decoded;
    if (Unescape(path, &decoded, false)) path = std::move(decoded);
  }
  return path;
}

Request HeadRequest(const RequestHead& h) {
  Request req;
  req.method = h.method;
  req.path = TargetPath(h.target);
  size_t q = h.target.find('?');
  if (q != std::string::npos) {
    req.raw_query = h.target.substr(q + 1, h.target.find('#', q) - q - 1);
    req.query = ParseQuery(req.raw_query);
  }
  for (const auto& [name, value] : h.fields) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers.emplace_back(std::move(lower), value);
  }
  return req;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Time a body of `n` bytes may take beyond the read time-out.
std::chrono::milliseconds BodyAllowance(uint64_t n) {
  return std::chrono::milliseconds(n / kMinBodyBytesPerSecond * 1000 +
                                   n % kMinBodyBytesPerSecond * 1000 / kMinBodyBytesPerSecond);
}

// One connection's gate: its parser state and the bytes between the socket and the library.
struct GateConn : std::enable_shared_from_this<GateConn> {
  std::shared_ptr<GateContext> ctx;
  RequestGate gate;
  std::string in;   // read from the socket, not yet through the gate
  std::string out;  // through the gate, not yet read by the library
  std::vector<char> buf = std::vector<char>(16 << 10);
  std::vector<uint64_t> tickets;  // issued here; the unclaimed ones go with the connection
  bool deciding = false;          // a precheck runs; reading resumes when it ends
  bool closed = false;

  // The read deadlines. The library reads a connection's next request only once the previous
  // answer is written, so a socket read pending at a request boundary is an idle connection.
  asio::steady_timer timer;
  asio::ip::tcp::socket* socket = nullptr;  // valid while `reading`
  bool reading = false;                     // a socket read is pending
  bool timed_out = false;                   // the pending read ends with timed_out
  bool timer_pending = false;
  SteadyTime timer_at;
  std::optional<SteadyTime> idle_since;     // waiting at a request boundary since
  std::optional<SteadyTime> message_since;  // first byte of the current request
  std::optional<SteadyTime> body_since;     // its head decided on
  uint64_t messages_seen = 0;               // the gate's count of requests when they were set

  GateConn(std::shared_ptr<GateContext> c, const asio::any_io_executor& io)
      : ctx(std::move(c)), timer(io) {}
  ~GateConn() {
    std::lock_guard lock(ctx->mu);
    for (uint64_t id : tickets) ctx->tickets.erase(id);
  }

  Headers NewTicket(Ticket t) {
    std::lock_guard lock(ctx->mu);
    std::erase_if(tickets, [&](uint64_t id) { return !ctx->tickets.contains(id); });
    uint64_t id = ctx->next_ticket++;
    ctx->tickets.emplace(id, std::move(t));
    tickets.push_back(id);
    return {{ctx->marker, std::to_string(id)}};
  }

  bool CloseAfterRefusal() const {
    const RequestHead& h = gate.head();
    return h.chunked || h.content_length.value_or(0) > ctx->drain_limit;
  }
  void Refuse(Ticket t) { gate.Refuse(out, NewTicket(std::move(t)), CloseAfterRefusal()); }
  void Busy() { Refuse(Ticket{.busy = true}); }
  // Lets the body through once the whole budget has room for it.
  void PassWithin(BodyReservation r, uint64_t need) {
    if (!r.Take(ctx->budget, need)) return Busy();
    gate.Pass(out, NewTicket(Ticket{.reservation = std::move(r)}), need);
  }

  // When the pending read must have brought what is missing, from what the gate has seen.
  SteadyTime Deadline() const {
    if (gate.AtBoundary()) return *idle_since + ctx->idle_timeout;
    if (!gate.InBody()) return *message_since + ctx->read_timeout;
    return *body_since + ctx->read_timeout + BodyAllowance(gate.body_seen());
  }

  // Notes where the connection stands before a socket read and makes sure the timer fires by
  // the read's deadline.
  void WatchRead(asio::ip::tcp::socket& s, const asio::any_io_executor& ex) {
    auto now = std::chrono::steady_clock::now();
    if (gate.messages() != messages_seen) {
      messages_seen = gate.messages();
      message_since.reset();
      body_since.reset();
    }
    if (gate.AtBoundary()) {
      if (!idle_since) idle_since = now;
    } else {
      idle_since.reset();
      if (!message_since) message_since = now;
      if (gate.InBody() && !body_since) body_since = now;
    }
    socket = &s;
    reading = true;
    Arm(Deadline(), ex);
  }

  // One wait is pending at a time; it fires no later than `at` and re-arms itself while the
  // deadline moves on.
  void Arm(SteadyTime at, const asio::any_io_executor& ex);
};

void OnReadTimer(const std::weak_ptr<GateConn>& weak, const asio::any_io_executor& ex,
                 const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  auto c = weak.lock();
  if (!c) return;
  c->timer_pending = false;
  if (c->closed || !c->reading) return;
  SteadyTime deadline = c->Deadline();
  if (std::chrono::steady_clock::now() < deadline) return c->Arm(deadline, ex);
  c->timed_out = true;
  asio::error_code ignored;
  c->socket->cancel(ignored);
}

void GateConn::Arm(SteadyTime at, const asio::any_io_executor& ex) {
  if (timer_pending && timer_at <= at) return;
  timer_pending = true;
  timer_at = at;
  timer.expires_at(at);  // ends a later wait, which then does nothing
  timer.async_wait(asio::bind_executor(
      ex, [weak = std::weak_ptr<GateConn>(shared_from_this()), ex](const asio::error_code& ec) {
        OnReadTimer(weak, ex, ec);
      }));
}

using ReadDone = std::function<void(const asio::error_code&, std::size_t)>;

void Pump(std::shared_ptr<GateConn> c, asio::ip::tcp::socket& s, asio::mutable_buffer buf,
          ReadDone done, asio::any_io_executor ex);

void Complete(asio::any_io_executor& ex, ReadDone done, asio::error_code ec, std::size_t n) {
  asio::post(ex, [done = std::move(done), ec, n] { done(ec, n); });
}

// Decides on the head the gate holds. False when a precheck was started: it resumes the read.
bool Decide(const std::shared_ptr<GateConn>& c, asio::ip::tcp::socket& s, asio::mutable_buffer buf,
            ReadDone& done, asio::any_io_executor& ex) {
  const RequestHead& h = c->gate.head();
  const Route* route = c->ctx->router->Find(h.method, TargetPath(h.target));
  if (!route) {
    // Unknown: answered with the plain 404 without reading the body.
    c->gate.Refuse(c->out, {}, c->CloseAfterRefusal());
    return true;
  }
  if (!h.chunked && h.content_length.value_or(0) == 0) {
    c->gate.Pass(c->out, {}, 0);
    return true;
  }
  if (!h.chunked && *h.content_length > route->max_body) {
    c->Refuse(Ticket{.unread_size = *h.content_length});
    return true;
  }
  // A chunked body is bounded by the route's limit as it passes.
  const uint64_t need = h.chunked ? route->max_body : *h.content_length;
  BodyReservation r;
  if (!route->precheck) {
    if (!r.Take(c->ctx->unchecked, need))
      c->Busy();
    else
      c->PassWithin(std::move(r), need);
    return true;
  }
  if (!h.chunked && need <= kUncheckedBodyBytes && r.Take(c->ctx->unchecked, need)) {
    c->PassWithin(std::move(r), need);
    return true;
  }
  c->deciding = true;
  auto job = [c, route, need, req = HeadRequest(h), &s, buf, done, ex]() mutable {
    std::optional<Response> answer;
    try {
      answer = route->precheck(req);
    } catch (const std::exception& e) {
      NewLogger("httpserver").Error("precheck failed", {{"path", req.path}, {"error", e.what()}});
      answer = ResponseError(kInternal, "内部错误");
    }
    asio::post(
        ex, [c, need, answer = std::move(answer), &s, buf, done = std::move(done), ex]() mutable {
          c->deciding = false;
          if (answer)
            c->Refuse(Ticket{.answer = std::move(answer)});
          else
            c->PassWithin(BodyReservation(), need);
          Pump(c, s, buf, std::move(done), ex);
        });
  };
  if (!c->ctx->submit(std::move(job))) {
    c->deciding = false;
    c->Busy();
    return true;
  }
  return false;
}

// Serves one read of the library: bytes the gate let through, reading and deciding as needed.
void Pump(std::shared_ptr<GateConn> c, asio::ip::tcp::socket& s, asio::mutable_buffer buf,
          ReadDone done, asio::any_io_executor ex) {
  while (true) {
    if (c->closed) return Complete(ex, std::move(done), asio::error::operation_aborted, 0);
    if (!c->out.empty()) {
      size_t n = std::min(buf.size(), c->out.size());
      std::memcpy(buf.data(), c->out.data(), n);
      c->out.erase(0, n);
      return Complete(ex, std::move(done), {}, n);
    }
    if (c->in.empty()) break;
    auto step = c->gate.Feed(c->in, c->out);
    if (step == RequestGate::Step::Failed)
      return Complete(ex, std::move(done), asio::error::invalid_argument, 0);
    if (step == RequestGate::Step::HeadReady && !Decide(c, s, buf, done, ex)) return;
  }
  c->WatchRead(s, ex);
  auto on_read = [c, &s, buf, done = std::move(done), ex](const asio::error_code& ec,
                                                          std::size_t n) mutable {
    c->reading = false;
    if (c->timed_out) return Complete(ex, std::move(done), asio::error::timed_out, 0);
    if (ec) return Complete(ex, std::move(done), ec, 0);
    c->idle_since.reset();  // bytes came: the idle time starts again after their answer
    c->in.append(c->buf.data(), n);
    Pump(std::move(c), s, buf, std::move(done), std::move(ex));
  };
  s.async_read_some(asio::buffer(c->buf), asio::bind_executor(ex, std::move(on_read)));
}

// The library's connection socket: a TCP socket whose reads pass through a RequestGate, so a
// request's body is read only once its head has been judged.
class GatedSocket {
 public:
  using lowest_layer_type = asio::ip::tcp::socket;
  using executor_type = lowest_layer_type::executor_type;

  explicit GatedSocket(asio::io_context& io) : socket_(io) {}
  GatedSocket(GatedSocket&&) noexcept = default;
  GatedSocket& operator=(GatedSocket&&) noexcept = default;

  lowest_layer_type& lowest_layer() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }
  bool is_open() const { return socket_.is_open(); }
  void cancel(asio::error_code& ec) { socket_.cancel(ec); }
  void shutdown(asio::socket_base::shutdown_type what, asio::error_code& ec) {
    socket_.shutdown(what, ec);
  }
  void close() {
    if (conn_) conn_->closed = true;
    socket_.close();
  }
  void close(asio::error_code& ec) {
    if (conn_) conn_->closed = true;
    socket_.close(ec);
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler, socket_.get_executor());
    asio::mutable_buffer buf = *asio::buffer_sequence_begin(buffers);
    if (!conn_) conn_ = std::make_shared<GateConn>(CurrentGate(), socket_.get_executor());
    Pump(conn_, socket_, buf, ReadDone(std::forward<Handler>(handler)), std::move(ex));
  }

 private:
  lowest_layer_type socket_;
  std::shared_ptr<GateConn> conn_;
};

// Found by argument-dependent lookup from the library's connection: a plain socket needs no
// preparation and has no TLS state to report.
template <typename Connection, typename Start, typename Failed>
void prepare_connection_and_start_read(GatedSocket&, Connection&, Start start, Failed) {
  start();
}
[[maybe_unused]] restinio::tls_socket_t* make_tls_socket_pointer_for_state_listener(
    GatedSocket&) noexcept {
  return nullptr;
}

using Traits = restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t,
                                  restinio::default_request_handler_t, restinio::default_strand_t,
                                  GatedSocket>;
using RestinioHandle = restinio::running_server_handle_t<Traits>;

struct ServerState {
  ServerOptions options;
  std::shared_ptr<const Router> router;
  std::shared_ptr<GateContext> gate;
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
  std::string line =
      fmt::format("[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"\n", stamp, status, dur,
                  req.client_ip, req.method, MaskURLPasswords(req.path));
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
  req.path = TargetPath(h.request_target());
  req.raw_query = std::string(h.query());
  req.query = ParseQuery(req.raw_query);
  h.for_each_field([&](const restinio::http_header_field_t& f) {
    std::string name(f.name());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers.emplace_back(std::move(name), std::string(f.value()));
  });
  // The library's copy of the body is not used again: take it instead of copying it.
  req.body = std::move(const_cast<std::string&>(rh->body()));
  req.peer_ip = rh->remote_endpoint().address().to_string();
  req.client_ip = ClientIP(req.peer_ip, req, opts.trusted);
  return req;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void SendFile(const restinio::request_handle_t& rh, const Response& r);

void Send(const restinio::request_handle_t& rh, const Response& r) {
  if (r.file) return SendFile(rh, r);
  auto resp = rh->create_response(restinio::http_status_line_t{
      restinio::http_status_code_t{static_cast<std::uint16_t>(r.status)}, Reason(r.status)});
  resp.append_header(restinio::http_field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) resp.append_header(k, v);
  resp.set_body(r.body);
  resp.done();
}

// Runs a file answer's end callback exactly once: with the outcome of the write, or with false
// when the answer is dropped before it was written.
class TransferEnd {
 public:
  explicit TransferEnd(std::function<void(bool)> fn) : fn_(std::move(fn)) {}
  ~TransferEnd() { Run(false); }
  TransferEnd(const TransferEnd&) = delete;
  TransferEnd& operator=(const TransferEnd&) = delete;
  void Run(bool complete) {
    if (auto fn = std::exchange(fn_, nullptr)) fn(complete);
  }

 private:
  std::function<void(bool)> fn_;
};

// Piece of a file handed to the kernel per sendfile call.
constexpr restinio::file_size_t kSendfileChunk = 4 << 20;

// A file body goes out with sendfile from a descriptor opened here. The write may take as long
// as a slow client needs: one hour plus one second per MiB.
void SendFile(const restinio::request_handle_t& rh, const Response& r) {
  const FileBody& f = *r.file;
  auto end = std::make_shared<TransferEnd>(f.on_end);
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 ||
                  static_cast<uint64_t>(st.st_size) < f.offset + f.length)) {
    ::close(fd);
    fd = -1;
    errno = ESPIPE;
  }
  if (fd < 0) {
    L().Error("file answer failed", {{"path", f.path}, {"error", std::strerror(errno)}});
    Response failed;
    failed.status = 500;
    failed.content_type = "text/plain";
    failed.body = "500 Internal Server Error";
    Send(rh, failed);
    end->Run(false);
    return;
  }
  restinio::file_meta_t meta{static_cast<restinio::file_size_t>(st.st_size),
                             std::chrono::system_clock::time_point(
                                 std::chrono::seconds(st.st_mtim.tv_sec))};
  auto body = restinio::sendfile(restinio::file_descriptor_holder_t{fd}, meta, kSendfileChunk)
                  .offset_and_size(static_cast<restinio::file_offset_t>(f.offset), f.length)
                  .timelimit(std::chrono::hours(1) + std::chrono::seconds(f.length >> 20));
  auto resp = rh->create_response(restinio::http_status_line_t{
      restinio::http_status_code_t{static_cast<std::uint16_t>(r.status)}, Reason(r.status)});
  resp.append_header(restinio::http_field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) resp.append_header(k, v);
  resp.set_body(std::move(body));
  resp.done([end](const restinio::asio_ns::error_code& ec) { end->Run(!ec); });
}

// The ticket the gate gave the request, taken out of the registry (the marker field goes).
std::optional<Ticket> TakeTicket(ServerState& s, Request& req) {
  auto it = std::find_if(req.headers.begin(), req.headers.end(),
                         [&](const auto& f) { return f.first == s.gate->marker; });
  if (it == req.headers.end()) return std::nullopt;
  uint64_t id = 0;
  const std::string& v = it->second;
  bool parsed = std::from_chars(v.data(), v.data() + v.size(), id).ec == std::errc();
  req.headers.erase(it);
  if (!parsed) return std::nullopt;
  std::lock_guard lock(s.gate->mu);
  auto t = s.gate->tickets.find(id);
  if (t == s.gate->tickets.end()) return std::nullopt;
  Ticket ticket = std::move(t->second);
  s.gate->tickets.erase(t);
  return ticket;
}

restinio::request_handling_status_t Handle(ServerState& s, restinio::request_handle_t rh) {
  auto start = std::chrono::steady_clock::now();
  Request req = ToRequest(rh, s.options);
  std::optional<Ticket> ticket = TakeTicket(s, req);
  if (ticket && (ticket->answer || ticket->busy)) {
    Response r = ticket->answer ? std::move(*ticket->answer)
                                : ResponseError(kInternal, "服务繁忙，请稍后重试");
    if (ticket->busy) r.status = 503;
    Send(rh, r);
    Answered(s, req, s.router->Find(req.method, req.path), r.status, start);
    return restinio::request_accepted();
  }
  if (ticket) req.unread_body_size = ticket->unread_size;
  BodyReservation reservation = ticket ? std::move(ticket->reservation) : BodyReservation();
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
  auto job = [&s, route, rh, start, req = std::move(req),
              reservation = std::make_shared<BodyReservation>(std::move(reservation))]() mutable {
    Response r = Router::Run(*route, req);
    // The body's memory goes before the answer, so a client that sends its next body on
    // seeing the answer finds the room.
    std::string().swap(req.body);
    reservation->Clear();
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

// Every open connection holds a descriptor: the soft limit (often 1024) goes up to the hard one.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(before, 1 << 20) : lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
    L().Warn("raising the open file limit failed", {{"error", std::strerror(errno)}});
  else
    L().Debug("open file limit raised",
              {{"from", std::to_string(before)}, {"to", std::to_string(lim.rlim_cur)}});
}

}  // namespace

Result<void> StartServer(const ServerOptions& options, std::shared_ptr<const Router> router,
                         bool fatal_on_error) {
  std::lock_guard lock(g_mu);
  if (g_state) return Fail("server already started");
  // A client that goes away in the middle of a file answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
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
  auto gate = std::make_shared<GateContext>();
  gate->router = state->router;
  uint64_t largest = 0;
  for (const auto& r : state->router->routes()) largest = std::max<uint64_t>(largest, r.max_body);
  gate->budget = std::make_shared<BodyBudget>(std::max(options.max_body_memory, largest));
  gate->unchecked =
      std::make_shared<BodyBudget>(std::min(kUncheckedBodyMemory, gate->budget->capacity()));
  gate->drain_limit = options.max_body;
  gate->idle_timeout = std::max(options.idle_timeout, std::chrono::milliseconds(1));
  gate->read_timeout = std::max(options.read_timeout, std::chrono::milliseconds(1));
  auto marker = GenerateRandomString(16);
  if (!marker) return Fail(marker.error());
  gate->marker = "x-tamri-gate-" + *marker;
  gate->submit = [pool = state->pool.get()](std::function<void()> job) {
    return pool->TrySubmit(std::move(job));
  };
  state->gate = gate;
  {
    std::lock_guard gate_lock(g_gate_mu);
    g_gate = gate;
  }
  ServerState* sp = state.get();
  // The gate ends slow and idle reads; the library's own limit on reading a request (counted
  // from the previous answer) only backs it up.
  auto read_backstop = gate->idle_timeout + 2 * gate->read_timeout +
                       BodyAllowance(options.max_body) + std::chrono::minutes(1);
  try {
    auto settings = restinio::server_settings_t<Traits>{}
                        .port(static_cast<std::uint16_t>(options.port))
                        .address(options.host.empty() ? "0.0.0.0" : options.host)
                        .request_handler([sp](auto rh) { return Handle(*sp, std::move(rh)); })
                        .read_next_http_message_timelimit(read_backstop)
                        .write_http_response_timelimit(std::chrono::hours(1))
                        .handle_request_timeout(std::chrono::hours(24))
                        .incoming_http_msg_limits(
                            restinio::incoming_http_msg_limits_t{}.max_body_size(options.max_body))
                        // The next request is read once the answer is written (see GateConn).
                        .max_pipelined_requests(1);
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
