/*
 * Splits a connection's byte stream into HTTP requests and holds each at the end of its head until
 * the caller decides about it, and counts body bytes against a shared memory budget. Feed consumes
 * input and returns HeadReady once a head is complete; the caller then calls Pass or Refuse and
 * feeds again. Either call writes a rebuilt head to the output, after which the body is copied
 * through or discarded. The parser callbacks share the gate's state through the parser's data
 * pointer and pause the parser where Feed must take over.
 */
#include "http/server_gate.h"

#include <fmt/format.h>
#include <strings.h>

namespace tamri::http {

// The subtraction cannot wrap, as n is checked first: with capacity 100 and 70 used, n = 40 fails
// because 70 > 60. A failed exchange reloads used, so the limit is tested again.
bool BodyBudget::TryReserve(uint64_t n) {
  uint64_t used = used_.load();
  do {
    if (n > capacity_ || used > capacity_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

// Gives back what this object held before taking over the other's holdings, which leaves the other
// empty.
BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
  if (this != &other) {
    Clear();
    held_.swap(other.held_);
  }
  return *this;
}

bool BodyReservation::Take(const std::shared_ptr<BodyBudget>& budget, uint64_t n) {
  if (!budget->TryReserve(n)) return false;
  held_.emplace_back(budget, n);
  return true;
}

void BodyReservation::Clear() {
  for (auto& [budget, n] : held_) budget->Release(n);
  held_.clear();
}

namespace {

bool IsField(const std::string& name, const char* want) {
  return strcasecmp(name.c_str(), want) == 0;
}

}  // namespace

RequestGate::RequestGate(size_t max_head_bytes) : max_head_bytes_(max_head_bytes) { Reset(); }

void RequestGate::Reset() {
  http_parser_init(&parser_, HTTP_REQUEST);
  parser_.data = this;
  phase_ = Phase::Head;
  head_ = RequestHead{};
  head_bytes_ = 0;
  // Makes the first piece of a field name open a new entry.
  last_was_value_ = true;
  head_complete_ = false;
  message_complete_ = false;
  lf_pending_ = false;
  body_seen_ = 0;
  body_limit_ = 0;
}

int RequestGate::OnUrl(http_parser* p, const char* at, size_t n) {
  static_cast<RequestGate*>(p->data)->head_.target.append(at, n);
  return 0;
}

int RequestGate::OnHeaderField(http_parser* p, const char* at, size_t n) {
  auto* g = static_cast<RequestGate*>(p->data);
  if (g->head_complete_) return 0;  // trailer fields of a chunked body pass as body bytes
  // A name may arrive in pieces, so a new entry starts only after a value; "Ho" then "st" extend
  // the same name.
  if (g->last_was_value_) g->head_.fields.emplace_back();
  g->head_.fields.back().first.append(at, n);
  g->last_was_value_ = false;
  return 0;
}

int RequestGate::OnHeaderValue(http_parser* p, const char* at, size_t n) {
  auto* g = static_cast<RequestGate*>(p->data);
  if (g->head_complete_) return 0;
  if (g->head_.fields.empty()) return -1;
  g->head_.fields.back().second.append(at, n);
  g->last_was_value_ = true;
  return 0;
}

int RequestGate::OnHeadersComplete(http_parser* p) {
  auto* g = static_cast<RequestGate*>(p->data);
  g->head_complete_ = true;
  // Makes http_parser_execute return here, before any body byte is parsed.
  http_parser_pause(p, 1);
  return 0;
}

int RequestGate::OnBody(http_parser* p, const char*, size_t n) {
  auto* g = static_cast<RequestGate*>(p->data);
  g->body_seen_ += n;
  // With a limit of 10, pieces of 6 and 5 bytes fail at 11, and Feed returns before copying the
  // second. A dropped body has no limit.
  return g->phase_ == Phase::Pass && g->body_seen_ > g->body_limit_ ? -1 : 0;
}

int RequestGate::OnMessageComplete(http_parser* p) {
  static_cast<RequestGate*>(p->data)->message_complete_ = true;
  // Stops at the request's end, so that bytes of a following request stay in the input for a fresh
  // parser.
  http_parser_pause(p, 1);
  return 0;
}

RequestGate::Step RequestGate::Feed(std::string& in, std::string& out) {
  static const http_parser_settings settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_url = OnUrl;
    s.on_header_field = OnHeaderField;
    s.on_header_value = OnHeaderValue;
    s.on_headers_complete = OnHeadersComplete;
    s.on_body = OnBody;
    s.on_message_complete = OnMessageComplete;
    return s;
  }();
  while (!in.empty()) {
    if (phase_ == Phase::Deciding) return Step::HeadReady;
    size_t n = http_parser_execute(&parser_, &settings, in.data(), in.size());
    auto err = HTTP_PARSER_ERRNO(&parser_);
    if (err != HPE_OK && err != HPE_PAUSED) return Step::Failed;
    if (phase_ == Phase::Head) {
      head_bytes_ += n;
      if (head_bytes_ > max_head_bytes_) return Step::Failed;
      in.erase(0, n);
      if (!head_complete_) continue;
      // Stopped on the final line feed of the head, which the parser reads again later.
      if (parser_.upgrade) return Step::Failed;
      lf_pending_ = true;
      head_.method = http_method_str(static_cast<http_method>(parser_.method));
      head_.http_major = parser_.http_major;
      head_.http_minor = parser_.http_minor;
      head_.chunked = (parser_.flags & F_CHUNKED) != 0;
      // ULLONG_MAX is the parser's mark for a head without a length.
      if (parser_.content_length != ULLONG_MAX && !head_.chunked)
        head_.content_length = parser_.content_length;
      phase_ = Phase::Deciding;
      return Step::HeadReady;
    }
    // AppendHead has already written the head's closing line feed, so the one read again here is
    // not copied.
    size_t skip = lf_pending_ && n > 0 ? 1 : 0;
    if (n > 0) lf_pending_ = false;
    if (phase_ == Phase::Pass) out.append(in, skip, n - skip);
    in.erase(0, n);
    if (message_complete_) {
      ++messages_;
      Reset();
      continue;
    }
    // No progress was made, so looping again would never end.
    if (n == 0) break;
  }
  return phase_ == Phase::Deciding ? Step::HeadReady : Step::NeedInput;
}

// A refused request loses its body framing and Expect fields and gets a zero length, so whoever
// reads the output does not wait for a body.
void RequestGate::AppendHead(std::string& out, const Headers& extra, bool refused,
                             bool close) const {
  out += fmt::format("{} {} HTTP/{}.{}\r\n", head_.method, head_.target, head_.http_major,
                     head_.http_minor);
  for (const auto& [name, value] : head_.fields) {
    if (refused && (IsField(name, "content-length") || IsField(name, "transfer-encoding") ||
                    IsField(name, "expect") || (close && IsField(name, "connection"))))
      continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
  if (refused) out += "Content-Length: 0\r\n";
  if (refused && close) out += "Connection: close\r\n";
  out += "\r\n";
}

// Call after HeadReady; without the unpausing, Feed would consume nothing more.
void RequestGate::Pass(std::string& out, const Headers& extra, uint64_t body_limit) {
  AppendHead(out, extra, false, false);
  body_limit_ = body_limit;
  phase_ = Phase::Pass;
  http_parser_pause(&parser_, 0);
}

// The body is still parsed, though not copied, to find where the next request starts.
void RequestGate::Refuse(std::string& out, const Headers& extra, bool close) {
  AppendHead(out, extra, true, close);
  phase_ = Phase::Drop;
  http_parser_pause(&parser_, 0);
}

}  // namespace tamri::http
