// Reading request heads ahead of the HTTP library, so that the server decides from the headers
// alone whether a body is read at all, and the memory budget of bodies in flight.
#pragma once

#include <http_parser.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"

namespace tamri::http {

// Bytes of request bodies in flight (announced or being read), with a fixed capacity.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t capacity) : capacity_(capacity) {}
  bool TryReserve(uint64_t n);
  void Release(uint64_t n) { used_.fetch_sub(n); }
  uint64_t used() const { return used_.load(); }
  uint64_t capacity() const { return capacity_; }

 private:
  const uint64_t capacity_;
  std::atomic<uint64_t> used_{0};
};

// Shares of budgets held for one request's body; given back when the reservation goes.
class BodyReservation {
 public:
  BodyReservation() = default;
  BodyReservation(BodyReservation&& other) noexcept { held_.swap(other.held_); }
  BodyReservation& operator=(BodyReservation&& other) noexcept;
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { Clear(); }

  // Takes `n` bytes of `budget` (nothing is taken when it has no room).
  bool Take(const std::shared_ptr<BodyBudget>& budget, uint64_t n);
  void Clear();

 private:
  std::vector<std::pair<std::shared_ptr<BodyBudget>, uint64_t>> held_;
};

// The head of one request as the client sent it.
struct RequestHead {
  std::string method;
  std::string target;  // as sent, with the query
  unsigned short http_major = 1;
  unsigned short http_minor = 1;
  Headers fields;  // names as sent
  std::optional<uint64_t> content_length;
  bool chunked = false;
};

// Follows the requests of one connection byte by byte with the parser the HTTP library uses (so
// both agree where every body ends), stopping at each complete head until the server decides:
// Pass hands the request on unchanged (plus header fields), Refuse hands on a bodiless request
// instead and drops the body as it arrives. Nothing of a request reaches the library before the
// decision, and only one head (at most `max_head_bytes`) is held in memory.
class RequestGate {
 public:
  static constexpr size_t kMaxHeadBytes = 32 << 10;
  enum class Step { NeedInput, HeadReady, Failed };

  explicit RequestGate(size_t max_head_bytes = kMaxHeadBytes);
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // Consumes bytes from the front of `in` and appends to `out` what the library is to read.
  // HeadReady: head() is complete and Pass or Refuse must come before the next Feed. Failed:
  // malformed input, a head above the limit, a protocol upgrade, or a body above its limit.
  Step Feed(std::string& in, std::string& out);
  const RequestHead& head() const { return head_; }
  // No byte of a next request has come yet.
  bool AtBoundary() const { return phase_ == Phase::Head && head_bytes_ == 0; }
  // The head was decided on and its body is arriving; body_seen() bytes of it so far.
  bool InBody() const { return phase_ == Phase::Pass || phase_ == Phase::Drop; }
  uint64_t body_seen() const { return body_seen_; }
  // Requests (head and body) passed or dropped in full so far.
  uint64_t messages() const { return messages_; }

  // Lets the request through with `extra` header fields; a body above `body_limit` bytes
  // (chunked bodies are counted as they pass) fails the connection.
  void Pass(std::string& out, const Headers& extra, uint64_t body_limit);
  // Hands on the request without its body (Content-Length: 0) with `extra` header fields; with
  // `close` the library is told to close the connection after answering.
  void Refuse(std::string& out, const Headers& extra, bool close);

 private:
  enum class Phase { Head, Deciding, Pass, Drop };
  static int OnUrl(http_parser* p, const char* at, size_t n);
  static int OnHeaderField(http_parser* p, const char* at, size_t n);
  static int OnHeaderValue(http_parser* p, const char* at, size_t n);
  static int OnHeadersComplete(http_parser* p);
  static int OnBody(http_parser* p, const char* at, size_t n);
  static int OnMessageComplete(http_parser* p);
  void Reset();
  void AppendHead(std::string& out, const Headers& extra, bool refused, bool close) const;

  const size_t max_head_bytes_;
  http_parser parser_{};
  Phase phase_ = Phase::Head;
  RequestHead head_;
  size_t head_bytes_ = 0;
  bool last_was_value_ = true;
  bool head_complete_ = false;
  bool message_complete_ = false;
  // The parser stops on the head's final line feed and reads it again when it goes on.
  bool lf_pending_ = false;
  uint64_t body_seen_ = 0;
  uint64_t body_limit_ = 0;
  uint64_t messages_ = 0;
};

}  // namespace tamri::http
