#include "services/auth/oauth.h"

#include <openssl/sha.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "clients/httpclient/http_client.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/util.h"
#include "services/auth/auth_service.h"
#include "services/auth/oauth_state.h"

namespace tamri::auth {
namespace {

const Log& L() {
  static const Log log = NewLogger("oauth");
  return log;
}

constexpr std::chrono::seconds kProviderTimeout{30};
// Token and user-information answers are small; anything larger is not a provider talking.
constexpr long long kMaxProviderBody = 1 << 20;

std::mutex g_cfg_mu;
std::optional<OAuthConfig> g_cfg;

httpclient::Client& ProviderClient() {
  static httpclient::Client client;
  return client;
}

Result<std::string> RandomURLText(size_t bytes) {
  std::string raw(bytes, '\0');
  if (auto r = RandomBytes(raw.data(), raw.size()); !r) return Fail(r.error());
  return Base64UrlEncode(raw);
}

std::string S256Challenge(const std::string& verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

Result<httpclient::Request> ProviderRequest(const OAuthConfig& cfg,
                                            std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Fail("context deadline exceeded");
  httpclient::Request req;
  req.verify_tls = !cfg.SkipTLSVerify;
  req.min_tls12 = true;
  req.timeout = std::min<std::chrono::milliseconds>(left, kProviderTimeout);
  req.max_body_bytes = kMaxProviderBody;
  req.headers.emplace_back("Accept", "application/json");
  return req;
}

// An OAuth error code from the provider, if it looks like one; free text is never repeated.
std::string ErrorCodeOf(const nlohmann::json& body) {
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return "";
  std::string code = body["error"].get<std::string>();
  if (code.empty() || code.size() > 64) return "";
  for (unsigned char c : code)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return "";
  return code;
}

// The access token of a token-endpoint answer (JSON, or a form body as some providers send).
Result<std::string> ExchangeCode(const OAuthConfig& cfg, const std::string& code,
                                 const std::string& verifier,
                                 std::chrono::steady_clock::time_point deadline) {
  auto req = ProviderRequest(cfg, deadline);
  if (!req) return Fail(req.error());
  req->method = "POST";
  req->url = cfg.TokenURL;
  req->headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req->body = httpclient::EncodeForm({{"grant_type", "authorization_code"},
                                      {"code", code},
                                      {"redirect_uri", cfg.RedirectURL},
                                      {"code_verifier", verifier},
                                      {"client_id", cfg.ClientID},
                                      {"client_secret", cfg.ClientSecret}});
  auto resp = ProviderClient().Do(*req);
  if (!resp) return Fail(Wrapf(resp.error(), "oauth2: cannot fetch token: {}", resp.error()));
  bool is_form = ToLower(resp->Header("Content-Type")).starts_with("application/x-www-form-urlencoded");
  nlohmann::json body;
  if (is_form) {
    body = nlohmann::json::object();
    for (const auto& part : Split(resp->body, '&')) {
      size_t eq = part.find('=');
      std::string k, v;
      if (!httpclient::Unescape(part.substr(0, eq), &k, true)) continue;
      if (eq != std::string::npos && !httpclient::Unescape(part.substr(eq + 1), &v, true)) continue;
      body[k] = v;
    }
  } else {
    body = nlohmann::json::parse(resp->body, nullptr, false);
  }
  if (resp->status < 200 || resp->status > 299) {
    std::string err = ErrorCodeOf(body);
    return Fail(fmt::format("oauth2: cannot fetch token: {}{}", resp->status_text,
                            err.empty() ? "" : " (error " + err + ")"));
  }
  if (!body.is_object()) return Fail("oauth2: cannot parse token response");
  if (std::string err = ErrorCodeOf(body); !err.empty())
    return Fail(fmt::format("oauth2: token request refused (error {})", err));
  if (!body.contains("access_token") || !body["access_token"].is_string() ||
      body["access_token"].get<std::string>().empty())
    return Fail("oauth2: server response missing access_token");
  return body["access_token"].get<std::string>();
}

Result<ProviderUser> FetchUser(const OAuthConfig& cfg, const std::string& access_token,
                               std::chrono::steady_clock::time_point deadline) {
  auto req = ProviderRequest(cfg, deadline);
  if (!req) return Fail(Wrapf(req.error(), "获取用户信息失败: {}", req.error()));
  req->url = cfg.APIURL;
  req->headers.emplace_back("Authorization", "Bearer " + access_token);
  auto resp = ProviderClient().Do(*req);
  if (!resp) return Fail(Wrapf(resp.error(), "获取用户信息失败: {}", resp.error()));
  if (resp->status != 200) return Fail(fmt::format("API返回非成功状态码: {}", resp->status));
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(resp->body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("解析用户信息失败: {}", e.what()));
  }
  if (!body.is_object())
    return Fail(fmt::format("解析用户信息失败: expected a JSON object, got {}", body.type_name()));
  ProviderUser u;
  for (auto [key, field] : {std::pair{"email", &u.Email}, std::pair{"username", &u.UserName}}) {
    if (!body.contains(key) || body[key].is_null()) continue;
    if (!body[key].is_string())
      return Fail(fmt::format("解析用户信息失败: field \"{}\" is a {}, not a string", key,
                              body[key].type_name()));
    *field = body[key].get<std::string>();
  }
  if (u.Email.empty()) return Fail("未获取到用户邮箱");
  return u;
}

}  // namespace

OAuthConfig BuildOAuthConfig(const OAUTHConfig& s) {
  OAuthConfig c;
  c.Enable = s.Enable;
  c.ClientID = s.ClientID;
  c.ClientSecret = s.ClientSecret;
  c.Domain = s.Domain.substr(0, s.Domain.find(':'));
  c.RedirectURL = fmt::format("https://{}/api/v1/auth/oauth/callback", c.Domain);
  c.AuthURL = s.AuthURL;
  c.TokenURL = s.TokenURL;
  c.APIURL = s.APIURL;
  c.Scopes = {"read_user"};
  c.SkipTLSVerify = s.SkipTLSVerify;
  c.OnlyExistingUsers = true;
  return c;
}

OAuthConfig GetOAuthConfig() {
  std::lock_guard lock(g_cfg_mu);
  if (!g_cfg) g_cfg = BuildOAuthConfig(GetConfig().OAuth.value_or(OAUTHConfig{}));
  return *g_cfg;
}

void SetOAuthConfigForTesting(std::optional<OAuthConfig> cfg) {
  std::lock_guard lock(g_cfg_mu);
  g_cfg = std::move(cfg);
}

Result<OAuthURL> GenerateOAuthURL() {
  OAuthConfig cfg = GetOAuthConfig();
  auto state = RandomURLText(32);
  if (!state) return Fail(Wrapf(state.error(), "生成随机state失败: {}", state.error()));
  auto verifier = RandomURLText(43);
  if (!verifier) return Fail(Wrapf(verifier.error(), "生成code verifier失败: {}", verifier.error()));
  OAuthStates().AddState(*state, *verifier);
  std::string query = httpclient::EncodeForm({{"response_type", "code"},
                                              {"client_id", cfg.ClientID},
                                              {"redirect_uri", cfg.RedirectURL},
                                              {"scope", Join(cfg.Scopes, " ")},
                                              {"state", *state},
                                              {"code_challenge", S256Challenge(*verifier)},
                                              {"code_challenge_method", "S256"}});
  std::string url = cfg.AuthURL;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += query;
  return OAuthURL{std::move(url), std::move(*state)};
}

Result<ProviderUser> AuthenticateUser(const std::string& code, const std::string& state,
                                      std::chrono::steady_clock::time_point deadline) {
  auto verifier = OAuthStates().GetState(state);
  if (!verifier) {
    L().Warnf("校验state失败: {}", verifier.error());
    return Fail(verifier.error());
  }
  OAuthConfig cfg = GetOAuthConfig();
  auto token = ExchangeCode(cfg, code, *verifier, deadline);
  if (!token) {
    L().Errorf("获取access token失败: {}", token.error());
    return Fail(token.error());
  }
  auto u = FetchUser(cfg, *token, deadline);
  if (!u) {
    L().Errorf("获取用户信息失败: {}", u.error());
    return Fail(u.error());
  }
  return u;
}

AuthResult HandleUserAuthFlow(const std::string& email, const std::string& user_name) {
  AuthResult out;
  auto found = user::GetUserByName(user_name);
  if (found) {
    auto token = GenerateToken(TokenUser{found->UUID, found->Username, found->Name, found->IsAdmin},
                               true, false);
    if (!token) {
      L().Errorf("生成令牌失败: {}", token.error());
      out.Code = kOAuthCodeInternal;
      return out;
    }
    out.User = std::move(*found);
    out.Token = std::move(*token);
    return out;
  }
  if (!found.error().Is(ErrorKind::NotFound)) {
    L().Errorf("查询账户失败: {}", found.error());
    out.Code = kOAuthCodeInternal;
    return out;
  }
  if (GetOAuthConfig().OnlyExistingUsers) {
    out.Code = kOAuthCodeNoAccount;
    return out;
  }
  // A provider user becomes a new account that completes its profile on the sign-up page. It
  // is bound to no role: what it may do is an administrator's decision, not the provider's.
  // Nobody knows its password; it logs in through the provider.
  auto password = GenerateRandomString(32);
  if (!password) {
    out.Code = kOAuthCodeInternal;
    return out;
  }
  user::User u;
  u.UUID = GenerateUUID();
  u.Username = user_name;
  u.Name = user_name;
  u.Email = email;
  u.IsAdmin = false;
  u.Password = *password;
  if (auto r = user::CreateUser(u); !r) {
    L().Errorf("创建账户失败: {}", r.error());
    out.Code = kOAuthCodeInternal;
    return out;
  }
  u.Password.clear();
  auto token = GenerateToken(TokenUser{u.UUID, u.Username, u.Name, u.IsAdmin}, true, true);
  if (!token) {
    out.Code = kOAuthCodeInternal;
    return out;
  }
  out.User = std::move(u);
  out.Token = std::move(*token);
  out.IsNew = true;
  return out;
}

}  // namespace tamri::auth
