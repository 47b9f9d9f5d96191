#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "clients/httpclient/http_client.h"
#include "clients/registry/manifest.h"
#include "clients/registry/types.h"
#include "core/error.h"

namespace tamri::registry_client {

class ConnectionPool;

// Limits of every registry call, so that a silent registry cannot hold a caller for ever.
struct TransportOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer that receives nothing for this long is abandoned.
  std::chrono::seconds stall_time{60};
  // A stop request abandons the call's transfers promptly.
  std::stop_token stop;
  // Connections and log-ins kept between calls; none: a client makes its own pool.
  std::shared_ptr<ConnectionPool> pool;
};

// Where and as whom the registry protocol is spoken.
struct Endpoint {
  std::string registry;  // host[:port]
  bool plain_http = false;
  std::string username;
  std::string password;
  bool verify_tls = true;
};

// The endpoint with its credentials (the password hashed) as one map key: what is kept for one
// log-in is never used for another.
std::string EndpointKey(const Endpoint& endpoint);

// What the calls to registries keep between them: one HTTP client whose connections stay open
// (keep-alive, TLS sessions resumed), and per endpoint and repository the authorization the
// registry last accepted, sent with the next call's first request so that it needs no challenge.
// A refused one is answered like a first challenge. Safe for use from many threads.
class ConnectionPool {
 public:
  ConnectionPool();
  explicit ConnectionPool(httpclient::Client::Options http_options);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  httpclient::Client& http() { return http_; }
  // Empty when none is known.
  std::string Authorization(const Endpoint& endpoint, const std::string& repository) const;
  // Remembers `value` (empty: forgets).
  void SetAuthorization(const Endpoint& endpoint, const std::string& repository, std::string value);

 private:
  httpclient::Client http_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> authorizations_;
};

// A manifest or index as the registry served it, checked against its digest.
struct FetchedManifest {
  std::string body;
  std::string media_type;  // as the registry labelled it
  std::string digest;
  ManifestKind kind = ManifestKind::kUnsupported;
};

// The limits applied to documents read whole.
inline constexpr int64_t kMaxManifestBytes = 4 << 20;
inline constexpr int64_t kMaxConfigBytes = 32 << 20;

// One operation's conversation with a registry (registry HTTP API v2) over the connections of
// the options' pool, with the authorization found on a challenge (Basic, or a Bearer token
// fetched from the challenge's realm with the Basic credentials) or remembered by the pool,
// reused for the operation's later requests and left in the pool for later operations.
class Session {
 public:
  // Without a pool in `options` the session makes one of its own.
  Session(Endpoint endpoint, TransportOptions options);

  const Endpoint& endpoint() const { return endpoint_; }

  // GET /v2/<repository>/manifests/<identifier>. With `expected_digest` the body must hash to
  // it (and have `expected_size` bytes when that is not negative); by tag, it must hash to the
  // Docker-Content-Digest the registry announces, when it announces one.
  Result<FetchedManifest> FetchManifest(const std::string& repository,
                                        const std::string& identifier,
                                        std::string_view expected_digest = {},
                                        int64_t expected_size = -1);
  // A blob read whole (at most `max_bytes`), verified against the descriptor.
  Result<std::string> FetchBlob(const std::string& repository, const Descriptor& blob,
                                int64_t max_bytes);
  // Streams a blob into `sink` as it arrives. Its size and digest are checked on the way: more
  // bytes than declared stop the transfer, and a short or mismatching blob is an error (tagged
  // kDigestMismatchTag on a digest mismatch) after the bytes went to the sink.
  Result<void> StreamBlob(const std::string& repository, const Descriptor& blob,
                          const std::function<Result<void>(std::string_view)>& sink);

 private:
  // GET with the session's authorization; answers one 401 challenge and retries once. The body
  // of a 200 answer goes to `sink` when given, else into the response (at most `max_bytes`);
  // other answers keep at most 64 KiB of their body for the error text.
  Result<httpclient::Response> Get(const std::string& url, const httpclient::Headers& headers,
                                   int64_t max_bytes,
                                   const std::function<bool(std::string_view)>* sink,
                                   const std::string& repository);
  Result<void> Authorize(const httpclient::Response& challenge, const std::string& repository,
                         const std::string& url);
  httpclient::Request BaseRequest(const std::string& url) const;
  std::string Url(const std::string& repository, std::string_view kind,
                  std::string_view identifier) const;

  Endpoint endpoint_;
  TransportOptions options_;
  std::shared_ptr<ConnectionPool> pool_;
  std::string authorization_;
};

// The error of a registry answer that is not the expected one: "METHOD url: CODE: message"
// from the registry's error document, or the status. Kinds: 401 Unauthenticated, 403
// Forbidden, 404 NotFound.
Error ResponseError(std::string_view method, const std::string& url,
                    const httpclient::Response& resp);

// One WWW-Authenticate challenge: the scheme in lower case and its parameters.
struct Challenge {
  std::string scheme;
  std::map<std::string, std::string> params;
};
Challenge ParseChallenge(std::string_view header);

}  // namespace tamri::registry_client
