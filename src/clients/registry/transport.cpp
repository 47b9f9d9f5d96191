/*
 * Talks to a registry over HTTP: fetches manifests and blobs, logs in when challenged and checks
 * what arrives against its digest. FetchManifest and StreamBlob both go through Session::Get,
 * which sends the known authorization, answers a first 401 through Authorize and repeats the
 * request once. FetchBlob is StreamBlob with a string as its sink. Large blobs cross a Pipeline to
 * a second thread that hashes and stores them while more bytes are received. The ConnectionPool,
 * which sessions may share, guards its authorizations with a mutex; a Session's own authorization_
 * has no lock, so threads must not share a Session unguarded.
 */
#include "clients/registry/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "clients/registry/digest.h"
#include "core/strings.h"

namespace tamri::registry_client {
namespace {

constexpr size_t kMaxErrorBody = 64 << 10;
constexpr int64_t kMaxTokenBytes = 1 << 20;
constexpr long kMaxRedirects = 10;
// Receive buffer: fewer, larger hand-overs to the digest and the file.
constexpr long kBufferSize = 512 << 10;

// Blobs at least this large are hashed and handed to their sink on a second thread, so that
// receiving, hashing and writing overlap.
constexpr int64_t kPipelineMinBytes = 4 << 20;
constexpr size_t kPipelineChunk = 1 << 20;
// With the chunk being filled, five buffers of 1 MiB circulate, which bounds one blob's memory in
// the pipeline.
constexpr size_t kPipelineChunks = 4;

// A bounded hand-over from the receiving thread to a consumer thread: at most kPipelineChunks
// filled chunks wait (plus the one being filled), and the receiver blocks while all are taken.
// After the consumer fails it discards the rest and Push answers false.
class Pipeline {
 public:
  explicit Pipeline(std::function<Result<void>(std::string_view)> consume)
      : consume_(std::move(consume)) {
    for (size_t i = 0; i < kPipelineChunks; ++i) free_.emplace_back().reserve(kPipelineChunk);
    filling_.reserve(kPipelineChunk);
    // Started last, when the buffers are in place. The thread holds `this`, so the object must
    // neither be copied nor go away before the join.
    worker_ = std::thread([this] { Run(); });
  }
  ~Pipeline() {
    // A std::thread that is still joinable when destroyed ends the process, so an early exit
    // drains and joins here; after Finish there is nothing left to do.
    if (worker_.joinable()) (void)Finish();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Copies the data, so the caller's view need not outlive the call. A chunk moves on only when
  // full: a 2.5 MiB push into an empty chunk hands over two and leaves 0.5 MiB for later pushes or
  // Finish. False means the consumer failed; Finish has the reason.
  bool Push(std::string_view data) {
    while (!data.empty()) {
      size_t n = std::min(kPipelineChunk - filling_.size(), data.size());
      filling_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (filling_.size() == kPipelineChunk && !HandOver()) return false;
    }
    return true;
  }

  // Hands over what is left, waits for the consumer and returns its first failure.
  Result<void> Finish() {
    // The result can be ignored: HandOver fails only when error_ is set, and that is read below.
    if (!filling_.empty()) HandOver();
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    worker_.join();
    // No lock is needed here, as the join has ended the only other thread that touches error_.
    if (error_) return Fail(*error_);
    return {};
  }

 private:
  bool HandOver() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty() || error_; });
    if (error_) return false;
    full_.push_back(std::move(filling_));
    // The strings go round instead of being freed, so the megabyte reserved for each in the
    // constructor is used again.
    filling_ = std::move(free_.back());
    free_.pop_back();
    filling_.clear();
    cv_.notify_all();
    return true;
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !full_.empty() || done_; });
      // Empty here means done_ is set, so the thread leaves only once each handed-over chunk has
      // been taken.
      if (full_.empty()) return;
      std::string chunk = std::move(full_.front());
      full_.pop_front();
      if (!error_) {
        // The lock is released while consuming; otherwise the receiver could not hand over a chunk
        // meanwhile and the overlap would be lost.
        lock.unlock();
        auto r = consume_(chunk);
        lock.lock();
        if (!r) error_ = r.error();
      }
      free_.push_back(std::move(chunk));
      cv_.notify_all();
    }
  }

  std::function<Result<void>(std::string_view)> consume_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> full_;
  std::vector<std::string> free_;
  std::string filling_;
  bool done_ = false;
  std::optional<Error> error_;
  std::thread worker_;
};


}  // namespace

// Takes the first word as the scheme, then reads key=value pairs separated by commas or spaces.
// For `Bearer realm="R",scope="a b"` it yields scheme "bearer" and the parameters realm = R and
// scope = a b. Keys are lower-cased, values keep their case, and a repeated key keeps its last
// value.
Challenge ParseChallenge(std::string_view h) {
  Challenge c;
  size_t i = 0;
  while (i < h.size() && h[i] == ' ') ++i;
  size_t start = i;
  while (i < h.size() && h[i] != ' ') ++i;
  c.scheme = ToLower(h.substr(start, i - start));
  while (i < h.size()) {
    while (i < h.size() && (h[i] == ' ' || h[i] == ',')) ++i;
    size_t key_start = i;
    while (i < h.size() && h[i] != '=' && h[i] != ',' && h[i] != ' ') ++i;
    std::string key = ToLower(h.substr(key_start, i - key_start));
    // A word without '=' is dropped; the separator it stopped at is skipped on the next round.
    if (i >= h.size() || h[i] != '=') continue;
    ++i;
    std::string value;
    if (i < h.size() && h[i] == '"') {
      ++i;
      while (i < h.size() && h[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (h[i] == '\\' && i + 1 < h.size()) ++i;
        value.push_back(h[i++]);
      }
      ++i;
    } else {
      while (i < h.size() && h[i] != ',' && h[i] != ' ') value.push_back(h[i++]);
    }
    if (!key.empty()) c.params[key] = value;
  }
  return c;
}

Error ResponseError(std::string_view method, const std::string& url,
                    const httpclient::Response& resp) {
  std::string detail;
  // Without exceptions a malformed body gives a discarded value, which is no object and so leads
  // to the fallback text below.
  auto doc = nlohmann::json::parse(resp.body, nullptr, false);
  if (doc.is_object() && doc.contains("errors") && doc["errors"].is_array()) {
    for (const auto& e : doc["errors"]) {
      if (!e.is_object()) continue;
      std::string code = e.value("code", "");
      std::string message = e.value("message", "");
      if (!detail.empty()) detail += "; ";
      // Two entries, the second without a message, join as "DENIED: no access; UNKNOWN".
      detail += code.empty() ? message : message.empty() ? code : code + ": " + message;
    }
  }
  if (detail.empty()) {
    detail = fmt::format("unexpected status code {}",
                         resp.status_text.empty() ? std::to_string(resp.status) : resp.status_text);
    std::string body = TrimSpace(resp.body.substr(0, 200));
    if (!body.empty()) detail += ": " + body;
  }
  ErrorKind kind = ErrorKind::Internal;
  if (resp.status == 401) kind = ErrorKind::Unauthenticated;
  if (resp.status == 403) kind = ErrorKind::Forbidden;
  if (resp.status == 404) kind = ErrorKind::NotFound;
  return Error(fmt::format("{} {}: {}", method, url, detail), kind);
}

namespace {

// Bounds the remembered authorizations; past it they are all forgotten (and answered again by
// challenges).
constexpr size_t kMaxRememberedAuthorizations = 1024;

// Keyed by repository too, since a bearer token is usually granted for one repository's scope.
std::string AuthorizationKey(const Endpoint& e, const std::string& repository) {
  return EndpointKey(e) + "\n" + repository;
}

}  // namespace

std::string EndpointKey(const Endpoint& e) {
  return fmt::format("{}\n{}\n{}\n{}\n{}", e.registry, e.plain_http, e.verify_tls, e.username,
                     Sha256Digest(e.password));
}

ConnectionPool::ConnectionPool() : ConnectionPool(httpclient::Client::Options{}) {}

ConnectionPool::ConnectionPool(httpclient::Client::Options http_options)
    : http_(std::move(http_options)) {}

std::string ConnectionPool::Authorization(const Endpoint& endpoint,
                                          const std::string& repository) const {
  std::lock_guard lock(mu_);
  auto it = authorizations_.find(AuthorizationKey(endpoint, repository));
  return it == authorizations_.end() ? std::string() : it->second;
}

void ConnectionPool::SetAuthorization(const Endpoint& endpoint, const std::string& repository,
                                      std::string value) {
  std::string key = AuthorizationKey(endpoint, repository);
  std::lock_guard lock(mu_);
  if (value.empty()) {
    authorizations_.erase(key);
    return;
  }
  if (authorizations_.size() >= kMaxRememberedAuthorizations && !authorizations_.contains(key))
    authorizations_.clear();
  authorizations_[key] = std::move(value);
}

Session::Session(Endpoint endpoint, TransportOptions options)
    : endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      pool_(options_.pool ? options_.pool : std::make_shared<ConnectionPool>()) {}

httpclient::Request Session::BaseRequest(const std::string& url) const {
  httpclient::Request req;
  req.url = url;
  req.verify_tls = endpoint_.verify_tls;
  req.use_env_proxy = false;
  req.connect_timeout = options_.connect_timeout;
  req.low_speed_bytes = 1;
  req.low_speed_time = options_.stall_time;
  req.max_redirects = kMaxRedirects;
  req.buffer_size = kBufferSize;
  // One transfer at a time per operation: HTTP/2 framing would only cost CPU (about a quarter
  // more for a large layer).
  req.http1_only = true;
  req.stop = options_.stop;
  return req;
}

std::string Session::Url(const std::string& repository, std::string_view kind,
                         std::string_view identifier) const {
  return fmt::format("{}://{}/v2/{}/{}/{}", endpoint_.plain_http ? "http" : "https",
                     endpoint_.registry, repository, kind, identifier);
}

Result<httpclient::Response> Session::Get(const std::string& url,
                                          const httpclient::Headers& headers, int64_t max_bytes,
                                          const std::function<bool(std::string_view)>* sink,
                                          const std::string& repository) {
  // The pool is asked only while the session has nothing of its own.
  if (authorization_.empty()) authorization_ = pool_->Authorization(endpoint_, repository);
  for (int attempt = 0;; ++attempt) {
    httpclient::Request req = BaseRequest(url);
    req.headers = headers;
    if (!authorization_.empty()) req.headers.emplace_back("Authorization", authorization_);
    // on_body needs the status before Do returns, so on_headers keeps it here.
    long status = 0;
    bool too_large = false;
    std::string body;
    req.on_headers = [&](const httpclient::Response& r) {
      status = r.status;
      return true;
    };
    req.on_body = [&](std::string_view data) {
      // Only a 200 body reaches the sink, so a 401 page leaves it untouched and the repeated
      // request finds it as it was.
      if (status == 200 && sink != nullptr) return (*sink)(data);
      size_t cap = status == 200 ? static_cast<size_t>(max_bytes) : kMaxErrorBody;
      if (body.size() + data.size() > cap) {
        if (status == 200) {
          too_large = true;
          return false;
        }
        // Past the cap the rest is dropped but the transfer goes on, so the caller still gets the
        // status.
        body.append(data.substr(0, cap - body.size()));
        return true;
      }
      body.append(data);
      return true;
    };
    auto resp = pool_->http().Do(req);
    // Tested before resp, so the limit is reported rather than the transfer that on_body broke
    // off.
    if (too_large) return Fail(fmt::format("GET {}: answer exceeds {} bytes", url, max_bytes));
    if (!resp) return Fail(resp.error());
    resp->body = std::move(body);
    // A 401 on the second attempt is returned like other answers, so a refused log-in cannot loop.
    if (resp->status == 401 && attempt == 0) {
      authorization_.clear();
      auto r = Authorize(*resp, repository, url);
      // Runs even when Authorize failed: authorization_ is then empty, and the pool forgets the
      // refused value.
      pool_->SetAuthorization(endpoint_, repository, authorization_);
      if (!r) return Fail(r.error());
      continue;
    }
    return resp;
  }
}

Result<void> Session::Authorize(const httpclient::Response& resp, const std::string& repository,
                                const std::string& url) {
  Challenge c = ParseChallenge(resp.Header("WWW-Authenticate"));
  bool have_credentials = !endpoint_.username.empty() || !endpoint_.password.empty();
  if (c.scheme == "basic") {
    if (!have_credentials) return Fail(ResponseError("GET", url, resp));
    authorization_ = "Basic " + Base64Encode(endpoint_.username + ":" + endpoint_.password);
    return {};
  }
  // No challenge the client can answer: the refusal itself is the error.
  if (c.scheme != "bearer") return Fail(ResponseError("GET", url, resp));
  std::string realm = c.params["realm"];
  if (!realm.starts_with("https://") && !realm.starts_with("http://"))
    return Fail(fmt::format("bearer challenge with invalid realm \"{}\"", realm),
                ErrorKind::Unauthenticated);
  // Without a scope the client asks for pull on this repository, such as
  // "repository:app/web:pull"; several scopes in one challenge become repeated scope parameters.
  std::string scope = c.params.contains("scope") ? c.params["scope"]
                                                 : fmt::format("repository:{}:pull", repository);
  std::string token_url = realm;
  char sep = realm.find('?') == std::string::npos ? '?' : '&';
  if (!c.params["service"].empty()) {
    token_url += sep + ("service=" + QueryEscape(c.params["service"]));
    sep = '&';
  }
  for (const auto& s : SplitNonEmpty(scope, ' ')) {
    token_url += sep + ("scope=" + QueryEscape(s));
    sep = '&';
  }
  httpclient::Request req = BaseRequest(token_url);
  req.max_body_bytes = kMaxTokenBytes;
  if (have_credentials) req.basic_auth = {endpoint_.username, endpoint_.password};
  auto token_resp = pool_->http().Do(req);
  if (!token_resp) return Fail(token_resp.error());
  if (token_resp->status != 200) {
    Error e = ResponseError("GET", realm, *token_resp);
    // A refused log-in counts as Unauthenticated even for 403, which ResponseError reports as
    // Forbidden.
    if (token_resp->status == 401 || token_resp->status == 403)
      e.WithKind(ErrorKind::Unauthenticated);
    return Fail(std::move(e));
  }
  auto doc = nlohmann::json::parse(token_resp->body, nullptr, false);
  std::string token;
  if (doc.is_object()) {
    token = doc.value("token", "");
    if (token.empty()) token = doc.value("access_token", "");
  }
  if (token.empty()) return Fail(fmt::format("GET {}: no token in the answer", realm));
  authorization_ = "Bearer " + token;
  return {};
}

Result<FetchedManifest> Session::FetchManifest(const std::string& repository,
                                               const std::string& identifier,
                                               std::string_view expected_digest,
                                               int64_t expected_size) {
  std::string url = Url(repository, "manifests", identifier);
  auto resp =
      Get(url, {{"Accept", ManifestAcceptHeader()}}, kMaxManifestBytes, nullptr, repository);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(ResponseError("GET", url, *resp));
  FetchedManifest m;
  m.body = std::move(resp->body);
  m.media_type = resp->Header("Content-Type");
  if (!expected_digest.empty()) {
    if (auto r = VerifyDigest(m.body, expected_digest, "manifest"); !r) return Fail(r.error());
    if (expected_size >= 0 && static_cast<int64_t>(m.body.size()) != expected_size)
      return Fail(fmt::format("manifest {}: {} bytes instead of the {} declared", expected_digest,
                              m.body.size(), expected_size));
    m.digest = std::string(expected_digest);
  } else {
    // With no expected digest there is only this header to compare with; if it is absent or
    // malformed, the digest is computed from the body, so m.digest describes m.body either way.
    std::string announced = resp->Header("Docker-Content-Digest");
    if (ValidDigest(announced)) {
      if (auto r = VerifyDigest(m.body, announced, "manifest"); !r) return Fail(r.error());
      m.digest = announced;
    } else {
      m.digest = Sha256Digest(m.body);
    }
  }
  m.kind = KindOf(m.media_type, m.body);
  return m;
}

Result<std::string> Session::FetchBlob(const std::string& repository, const Descriptor& blob,
                                       int64_t max_bytes) {
  // Checked first, as the declared size decides how much is reserved. It must not be negative,
  // which the manifest parsers ensure.
  if (blob.Size > max_bytes)
    return Fail(fmt::format("blob {} of {} bytes exceeds the limit of {} bytes", blob.Digest,
                            blob.Size, max_bytes));
  std::string out;
  out.reserve(static_cast<size_t>(blob.Size));
  auto r = StreamBlob(repository, blob, [&](std::string_view data) -> Result<void> {
    out.append(data);
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

Result<void> Session::StreamBlob(const std::string& repository, const Descriptor& blob,
                                 const std::function<Result<void>(std::string_view)>& sink) {
  auto digester = Digester::ForDigest(blob.Digest);
  if (!digester) return Fail(digester.error());
  // Runs on the pipeline's thread for blobs from 4 MiB and inside the receive callback otherwise;
  // calls never overlap, and the last one is over before the digest is read.
  auto consume = [&](std::string_view data) -> Result<void> {
    digester->Update(data);
    return sink(data);
  };
  std::optional<Pipeline> pipeline;
  if (blob.Size >= kPipelineMinBytes) pipeline.emplace(consume);
  int64_t received = 0;
  std::optional<Error> failure;
  std::function<bool(std::string_view)> pass = [&](std::string_view data) {
    received += static_cast<int64_t>(data.size());
    // Tested before the bytes are passed on, so the sink never gets more than the declared size.
    if (received > blob.Size) {
      failure = Error(
          fmt::format("blob {} is larger than its declared {} bytes", blob.Digest, blob.Size));
      return false;
    }
    if (pipeline) return pipeline->Push(data);
    if (auto r = consume(data); !r) {
      failure = r.error();
      return false;
    }
    return true;
  };
  std::string url = Url(repository, "blobs", blob.Digest);
  auto resp = Get(url, {}, 0, &pass, repository);
  if (pipeline) {
    // Finish joins the thread that updates the digest, so it must come before the digest is read.
    // An earlier failure, such as an oversized blob, keeps precedence.
    if (auto r = pipeline->Finish(); !r && !failure) failure = r.error();
  }
  // The order gives the most telling error: a recorded failure is the cause of a broken-off
  // transfer, and a status other than 200 would otherwise show as 0 bytes received.
  if (failure) return Fail(*failure);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(ResponseError("GET", url, *resp));
  if (received != blob.Size)
    return Fail(fmt::format("blob {}: {} bytes instead of the {} declared", blob.Digest, received,
                            blob.Size));
  std::string actual = digester->Finish();
  if (actual != blob.Digest) return Fail(DigestMismatch("blob", blob.Digest, actual));
  return {};
}

}  // namespace tamri::registry_client
