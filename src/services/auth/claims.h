#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "http/request.h"

namespace tamri::auth {

// The claims of a session token.
struct UserClaims {
  std::string UUID;
  std::string UserName;
  std::string Name;
  bool IsAdmin = false;
  bool IsOauth = false;
  bool PendingSignup = false;
  int64_t ExpiresAt = 0;  // seconds since the epoch; 0 when absent
  int64_t NotBefore = 0;
  int64_t IssuedAt = 0;
  // The token id (`jti`): 128 random bits as hexadecimal, so that no two sessions share a token
  // even when they are opened in the same second. Tokens issued without one have it empty.
  std::string TokenID;
};

// Context key under which the authentication middleware stores the claims.
inline constexpr const char* kClaimsKey = "claims";

// The caller's claims: "内部错误" when missing, "用户鉴权信息为空" when UUID or user name is empty.
Result<UserClaims> GetClaimsFromContext(const http::Request& req);

}  // namespace tamri::auth
