#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "db/db.h"
#include "core/service.h"
#include "http/request.h"
#include "platform/platform.h"
#include "services/auth/claims.h"

namespace tamri::auth {

inline constexpr int kTokenLifetimeSeconds = 3600;
inline constexpr int kRefreshThresholdSeconds = 300;
inline constexpr int kRefreshWindowSeconds = 24 * 3600;
// A token id is 128 random bits, written as 32 hexadecimal characters.
inline constexpr int kTokenIDHexChars = 32;

// The account data a token is made from.
struct TokenUser {
  std::string UUID;
  std::string Username;
  std::string Name;
  bool IsAdmin = false;
};

// In-memory black-list (logged-out tokens) and allow-list (already refreshed tokens).
class TokenManager {
 public:
  void AddTokenBlacklist(const std::string& token, int64_t expiry);
  bool IsTokenBlacklisted(const std::string& token) const;
  void AddTokenToAllowList(const std::string& token, int64_t expiry);
  bool IsTokenInAllowList(const std::string& token) const;
  // Remove entries that expired before `now`; returns how many went.
  size_t CleanBlacklist(int64_t now);
  size_t CleanAllowList(int64_t now);
  // Serialises refreshes of one session.
  std::mutex& refresh_mutex() { return refresh_mu_; }

 private:
  mutable std::shared_mutex black_mu_;
  std::map<std::string, int64_t> black_;
  mutable std::shared_mutex allow_mu_;
  std::map<std::string, int64_t> allow_;
  std::mutex refresh_mu_;
};

// Session tokens: signing key, validation, refresh and the two lists with their cleanup tasks.
class AuthService : public Service {
 public:
  // `secrets`: where the signing key is kept when none is configured.
  explicit AuthService(Platform* secrets) : secrets_(secrets) {}
  std::string Name() const override { return "AuthService"; }
  Result<void> Init() override;
  Result<void> Launch() override;
  Result<void> Stop() override;

 private:
  Platform* secrets_;
};

// Sets the signing key directly (tests).
void SetSigningKeyForTesting(const std::string& key);
// Resolves the signing key: configured, or kept in the secret store (created on first use).
Result<void> InitSigningKey(Platform* secrets);
TokenManager& Tokens();

Result<std::string> GenerateToken(const TokenUser& user, bool is_oauth, bool pending_signup);
Result<UserClaims> ValidateToken(const std::string& token);
// A new token for a token at most 24 hours past its expiry; empty otherwise.
Result<std::string> RefreshToken(const std::string& token);

// The session cookie header value.
std::string SessionCookie(const std::string& token, int max_age);

// Middleware: the session check of every authenticated route.
std::optional<http::Response> Authenticate(http::Request& req);
// The session check on a request's headers alone, without the refresh: what the server runs
// before it reads a large body (the route's middleware still runs once the body is read).
std::optional<http::Response> CheckSession(http::Request& req);
// The first read a route's handler makes, computed from the request (none when it cannot
// tell, for example on invalid parameters). Reads only: they run before the session is known
// to be valid and their results are used only once it is.
using ReadAhead = std::function<std::vector<db::Statement>(const http::Request&)>;
// Authenticate, with the handler's first reads sent in the same round trip as the session check.
http::Middleware AuthenticateReadingAhead(ReadAhead read_ahead);
// Middleware factory: passes when the caller's permission value holds any one of the bits.
http::Middleware RequirePermission(std::vector<uint64_t> any_of);

http::Response Login(http::Request& req);
http::Response Logout(http::Request& req);

}  // namespace tamri::auth
