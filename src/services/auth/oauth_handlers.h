#pragma once

#include <string>

#include "http/request.h"

namespace tamri::auth {

// The cookie that ties a pending OAuth login to the browser that started it.
inline constexpr const char* kStateCookie = "oauth_state";

// POST /auth/oauth/login: the provider's authorization URL, and the state cookie.
http::Response OAuthLogin(http::Request& req);
// GET /auth/oauth/callback: the provider sends the browser back here; answers with redirects.
http::Response OAuthCallback(http::Request& req);

}  // namespace tamri::auth
