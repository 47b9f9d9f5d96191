#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/common/http_server.h"

namespace tamri::fakes {

// What the provider is told to get wrong.
enum class OAuthFailure {
  None,
  ErrorRedirect,   // the authorization endpoint sends the browser back with error=access_denied
  TokenStatus,     // the token endpoint answers 500
  UserStatus,      // the user-information endpoint answers 500
  UserNotJson,     // the user-information endpoint answers 200 with an HTML page
  UserEmptyEmail,  // the user information carries an empty e-mail
};

struct FakeOAuthOptions {
  std::string client_id = "tamri-web";
  std::string client_secret = "provider-client-secret-5d1e";
  // The registered redirect URI; authorization requests naming another one are refused.
  std::string redirect_uri;
};

// An OAuth2 provider over HTTPS: authorization endpoint (authorization code with PKCE S256),
// token endpoint and a user-information endpoint behind the bearer token.
//   GET  /oauth/authorize  -> 302 to redirect_uri?code=...&state=...
//   POST /oauth/token      -> {"access_token", "token_type", "expires_in", "refresh_token"}
//   GET  /api/v4/user      -> {"id", "username", "email", "name"}
class FakeOAuthProvider {
 public:
  explicit FakeOAuthProvider(FakeOAuthOptions options);
  ~FakeOAuthProvider();

  bool Start(const std::string& cert_file, const std::string& key_file);
  std::string authorize_url() const { return server_->base_url() + "/oauth/authorize"; }
  std::string token_url() const { return server_->base_url() + "/oauth/token"; }
  std::string user_url() const { return server_->base_url() + "/api/v4/user"; }

  // The account the next authorization logs in.
  void SetUser(const std::string& username, const std::string& email);
  void SetFailure(OAuthFailure f);

  int token_requests() const;
  int user_requests() const;
  // Why the last refused token request was refused ("" when none was).
  std::string last_token_refusal() const;
  // Every code, verifier, access token and refresh token that passed through the provider.
  std::vector<std::string> secrets_seen() const;

 private:
  HttpResponse Handle(const HttpRequest& req);
  HttpResponse Authorize(const HttpRequest& req);
  HttpResponse Token(const HttpRequest& req);
  HttpResponse User(const HttpRequest& req);

  struct Grant {
    std::string challenge, redirect_uri, username, email;
  };
  FakeOAuthOptions options_;
  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;
  std::string username_ = "admin";
  std::string email_ = "admin@example.com";
  OAuthFailure failure_ = OAuthFailure::None;
  std::map<std::string, Grant> codes_;
  std::map<std::string, Grant> tokens_;
  int token_requests_ = 0;
  int user_requests_ = 0;
  std::string last_refusal_;
  std::vector<std::string> secrets_;
};

}  // namespace tamri::fakes
