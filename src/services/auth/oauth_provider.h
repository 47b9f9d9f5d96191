#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "services/auth/oauth.h"

namespace tamri::auth {

// The provider's side of the authorization-code flow, over the shared HTTP client: TLS 1.2 at
// least, certificates checked unless SkipTLSVerify, 30 seconds per request at most and never
// past `deadline`. Error texts never carry the code, the verifier, a token or the client secret.

// Trades the code and its PKCE verifier for an access token at the token endpoint.
Result<std::string> ExchangeCode(const OAuthConfig& cfg, const std::string& code,
                                 const std::string& verifier,
                                 std::chrono::steady_clock::time_point deadline);

// The user's e-mail and user name from the user-information endpoint, with the access token as
// bearer token.
Result<ProviderUser> FetchUserInfo(const OAuthConfig& cfg, const std::string& access_token,
                                   std::chrono::steady_clock::time_point deadline);

}  // namespace tamri::auth
