/*
 * Keeps many connections open to a loopback port and records how the server treats them. Start
 * launches one thread that owns all the sockets and drives them with epoll; Stop, which the
 * destructor also calls, sets a flag that the thread reads on each turn, and joins it. Idle
 * connections send one full request and then fall silent, while slow ones send a small piece at
 * every drip interval and are replaced once closed. The thread writes its figures to stats_ under
 * mu_, and WaitUntil sleeps on changed_ until the caller's condition holds.
 */
#include "support/connection_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tamri::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

enum class Kind { Idle, SlowHead, SlowBody };

// State of one socket, used only by the flood thread and therefore without a lock. `connected` is
// set when the non-blocking connect completes, `answered` at most once after that.
struct Conn {
  int fd = -1;
  Kind kind = Kind::Idle;
  bool connected = false;
  bool answered = false;
  SteadyClock::time_point opened;
  SteadyClock::time_point answered_at;
  SteadyClock::time_point next_drip;
  int pieces = 0;
  std::string in;
};

double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// A full answer (head and Content-Length body) at the front of `in`.
bool HasAnswer(const std::string& in) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  // Stays 0 when there is no Content-Length, so such an answer is complete at its blank line.
  size_t length = 0;
  std::string head = in.substr(0, end);
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The leading line break keeps a name such as "x-content-length:" from matching. The search text
  // is 17 characters long, and strtoull skips the blanks after it.
  if (size_t p = head.find("\r\ncontent-length:"); p != std::string::npos)
    length = std::strtoull(head.c_str() + p + 17, nullptr, 10);
  return in.size() >= end + 4 + length;
}

int OpenSocket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect normally reports EINPROGRESS; its real outcome comes later through
  // epoll.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a trickle never fills the socket buffer: EAGAIN is a failure too
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string ConnectionFlood::Stats::Describe() const {
  return fmt::format(
      "idle: {} answered, {} open (peak {}), {} closed by the server {:.2f}-{:.2f} s after their "
      "answer; slow: {} open, {} closed by the server (longest life {:.2f} s), {} answered; "
      "{} failed",
      idle_answered, idle_open, idle_peak_open, idle_closed, idle_close_min, idle_close_max,
      slow_open, slow_closed, slow_life_max, slow_answered, failures);
}

ConnectionFlood::ConnectionFlood(Options options) : options_(std::move(options)) {}

ConnectionFlood::~ConnectionFlood() { Stop(); }

void ConnectionFlood::Start() {
  thread_ = std::thread([this] { Run(); });
}

// Can be called repeatedly, as the join happens only once. The lock is released before joining
// because the thread takes mu_ on each turn and would otherwise never finish.
void ConnectionFlood::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

ConnectionFlood::Stats ConnectionFlood::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

// `done` runs with mu_ held, so it must not call stats() or Stop(), which lock the same mutex.
bool ConnectionFlood::WaitUntil(const std::function<bool(const Stats&)>& done,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return done(stats_); });
}

void ConnectionFlood::Run() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  // idle_opened only grows, so closed idle connections are not replaced. The other two fall when a
  // connection closes, which makes the loop open a new one.
  size_t idle_opened = 0, heads_open = 0, bodies_open = 0;
  // Connections are opened in batches so that the listener's backlog is not overrun.
  constexpr size_t kBatch = 50;

  auto open = [&](Kind kind) {
    int fd = OpenSocket(options_.port);
    if (fd < 0) {
      std::lock_guard lock(mu_);
      stats_.failures++;
      return false;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->kind = kind;
    c->opened = SteadyClock::now();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    conns.emplace(fd, std::move(c));
    return true;
  };
  // The server closed the connection (or it failed).
  auto closed = [&](Conn& c) {
    // Destroys the Conn at the end, so callers must not touch it afterwards.
    auto now = SteadyClock::now();
    {
      std::lock_guard lock(mu_);
      if (c.kind == Kind::Idle) {
        if (c.answered) {
          double after = Seconds(now - c.answered_at);
          // The first close sets the minimum outright, since the starting value was never
          // measured.
          stats_.idle_close_min =
              stats_.idle_closed == 0 ? after : std::min(stats_.idle_close_min, after);
          stats_.idle_close_max = std::max(stats_.idle_close_max, after);
          stats_.idle_closed++;
          stats_.idle_open--;
        } else {
          stats_.failures++;
        }
      } else {
        // slow_open was raised when the connect completed, so it is lowered only for connections
        // that got that far.
        if (c.connected) {
          stats_.slow_closed++;
          stats_.slow_life_max = std::max(stats_.slow_life_max, Seconds(now - c.opened));
          stats_.slow_open--;
        } else {
          stats_.failures++;
        }
      }
    }
    changed_.notify_all();
    if (c.kind == Kind::SlowHead) heads_open--;
    if (c.kind == Kind::SlowBody) bodies_open--;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    conns.erase(c.fd);
  };
  auto next_piece = [&](Conn& c) -> std::string {
    // The first call sends the request line and Host, the second "X-Slow-2: 1", as `pieces` has
    // already been raised. The blank line that would end the head is never sent.
    if (c.kind == Kind::SlowHead)
      return c.pieces++ == 0 ? "GET /api/v1/platform/info HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             : fmt::format("X-Slow-{}: 1\r\n", c.pieces);
    if (c.pieces++ == 0) return options_.body_head;
    return std::string(options_.body_piece, 'x');
  };

  std::vector<epoll_event> events(256);
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    auto now = SteadyClock::now();
    // `n` counts attempts, failed ones included, so a refusing server cannot trap the loop. For
    // 120 idle connections it opens 50, 50 and 20 over three turns.
    for (size_t n = 0; n < kBatch && idle_opened < options_.idle; ++n)
      if (open(Kind::Idle)) idle_opened++;
    for (size_t n = 0; n < kBatch && heads_open < options_.slow_heads; ++n)
      if (open(Kind::SlowHead)) heads_open++;
    for (size_t n = 0; n < kBatch && bodies_open < options_.slow_bodies; ++n)
      if (open(Kind::SlowBody)) bodies_open++;

    // Collected first because closed() erases from `conns`, which would break the loop walking
    // over it.
    std::vector<Conn*> due;
    for (auto& [fd, c] : conns)
      if (c->kind != Kind::Idle && c->connected && c->next_drip <= now) due.push_back(c.get());
    for (Conn* c : due) {
      c->next_drip = now + options_.drip;
      if (!SendAll(c->fd, next_piece(*c))) closed(*c);
    }

    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
    for (int i = 0; i < n; ++i) {
      auto it = conns.find(events[i].data.fd);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      uint32_t ev = events[i].events;
      if (!c.connected && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (ev & (EPOLLERR | EPOLLHUP))) {
          closed(c);
          continue;
        }
        c.connected = true;
        epoll_event mod{};
        // EPOLLOUT is dropped once connected: a socket is nearly always writable, and epoll would
        // return at once on every turn.
        mod.events = EPOLLIN | EPOLLRDHUP;
        mod.data.fd = c.fd;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &mod);
        bool sent = true;
        if (c.kind == Kind::Idle) {
          sent = SendAll(c.fd, options_.idle_request);
        } else {
          std::lock_guard lock(mu_);
          // Counted before the first piece is sent, because closed() takes it off again if that
          // send fails.
          stats_.slow_open++;
          c.next_drip = SteadyClock::now() + options_.drip;
        }
        if (c.kind != Kind::Idle) sent = SendAll(c.fd, next_piece(c));
        if (!sent) {
          closed(c);
          continue;
        }
      }
      if (!(ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
      char buf[16384];
      bool gone = false;
      while (true) {
        ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
          c.in.append(buf, static_cast<size_t>(r));
          continue;
        }
        // An interrupted read also ends the loop; epoll is level-triggered and reports the
        // remaining bytes on the next turn.
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) gone = true;
        break;
      }
      // An idle connection needs its complete answer. A slow one has not been seen to finish its
      // request, so any byte from the server counts.
      if (!c.answered && !c.in.empty() && (c.kind != Kind::Idle || HasAnswer(c.in))) {
        c.answered = true;
        c.answered_at = SteadyClock::now();
        {
          std::lock_guard lock(mu_);
          if (c.kind == Kind::Idle) {
            stats_.idle_answered++;
            stats_.idle_open++;
            stats_.idle_peak_open = std::max(stats_.idle_peak_open, stats_.idle_open);
          } else {
            stats_.slow_answered++;
          }
        }
        changed_.notify_all();
      }
      // Handled after the answer, so that an answer and a close arriving together count as an
      // answered connection closed, not as a failure.
      if (gone) closed(c);
    }
  }
  // Connections still open at the stop are closed without touching the figures, which keep the
  // state of that moment.
  for (auto& [fd, c] : conns) ::close(fd);
  ::close(ep);
}

// Finds a line such as "VmRSS:   2048 kB" and returns 2048 * 1024 = 2097152. The result is 0 when
// the process or the field is not found.
long long ProcessMemoryBytes(int pid, const char* field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::atoll(line.c_str() + want.size()) * 1024;
  }
  return 0;
}

bool ResetPeakMemory(int pid) {
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
  // Flushed so that a refused write shows in the stream state before it is returned.
  out.flush();
  return static_cast<bool>(out);
}

// Raises the soft limit as far as the hard limit allows and never lowers it. The limit is read
// back, so with a hard limit of 4096 a wish for 20000 returns 4096.
long long RaiseOpenFileLimit(long long want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < static_cast<rlim_t>(want)) {
    lim.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(want), lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<long long>(lim.rlim_cur);
}

}  // namespace tamri::testing
