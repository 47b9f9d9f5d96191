#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "services/user/user_service.h"

namespace tamri::auth {

// The OAuth2 client settings, made once from the `oauth` configuration section.
struct OAuthConfig {
  bool Enable = false;
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::string AuthURL;
  std::string TokenURL;
  std::string APIURL;
  std::vector<std::string> Scopes;
  bool SkipTLSVerify = false;
  // The host part of oauth.domain: the browser-facing host of this service.
  std::string Domain;
  bool OnlyExistingUsers = true;
};

OAuthConfig BuildOAuthConfig(const OAUTHConfig& section);
// Built from the process configuration on first use.
OAuthConfig GetOAuthConfig();
// Replaces the settings (tests); nullopt rebuilds them from the configuration on next use.
void SetOAuthConfigForTesting(std::optional<OAuthConfig> cfg);

// Error-page codes of the callback.
inline constexpr int kOAuthCodeInternal = 490;
inline constexpr int kOAuthCodeNoAccount = 491;
inline constexpr int kOAuthCodeBadRequest = 492;

// A provider authorization URL and the state it carries.
struct OAuthURL {
  std::string URL;
  std::string State;
};

// Makes a state and a PKCE verifier, keeps them in the state store and returns the provider's
// authorization URL with the S256 challenge.
Result<OAuthURL> GenerateOAuthURL();

struct ProviderUser {
  std::string Email;
  std::string UserName;
};

// Looks the state up, exchanges the code with its verifier and reads the user's e-mail and
// user name from the provider. Every provider request ends by `deadline`.
Result<ProviderUser> AuthenticateUser(const std::string& code, const std::string& state,
                                      std::chrono::steady_clock::time_point deadline);

struct AuthResult {
  user::User User;
  std::string Token;
  bool IsNew = false;
  int Code = 0;  // 0, or the error-page code
};

// Finds the account by user name and issues its session token.
AuthResult HandleUserAuthFlow(const std::string& email, const std::string& user_name);

}  // namespace tamri::auth
