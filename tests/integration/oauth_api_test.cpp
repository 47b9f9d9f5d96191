/*
 * Logs in through the running API against a fake OAuth provider served over TLS, with the test
 * playing the browser. Start() obtains the login URL and state cookie and visits the provider, and
 * Callback() returns to the API with whatever query and cookies the test wants to present.
 * Outcomes are read from the redirect, the cookies, the audit rows, the log and the number of
 * token requests the provider saw. The OAuth configuration, state clock, log writer and
 * SSL_CERT_FILE are shared by the whole process, so the fixture sets them up and puts them back
 * after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>

#include "core/log.h"
#include "core/strings.h"
#include "fakes/oauth/fake_oauth_provider.h"
#include "fakes/oauth/test_certs.h"
#include "services/auth/auth_service.h"
#include "services/auth/oauth.h"
#include "services/auth/oauth_state.h"
#include "support/api_harness.h"

namespace tamri {
namespace {

using fakes::OAuthFailure;
using testing::ApiHarness;
using testing::ApiResult;

constexpr const char* kHost = "tamri.test";
// Prefix of the redirect for a refused login; tests append 491 for an unknown account or 492 for
// the other failures.
const std::string kErrorPage = "https://tamri.test/error?code=";

// System time plus an offset the test can move, so expiry is tested without waiting. Real time
// keeps running underneath, which means tests near a limit need some slack. The lock is there
// because the API can read the clock on another thread while the test advances it.
class ManualClock : public auth::StateClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mu);
    return std::chrono::system_clock::now() + offset;
  }
  void Advance(std::chrono::seconds s) {
    std::lock_guard lock(mu);
    offset += s;
  }
  mutable std::mutex mu;
  std::chrono::seconds offset{0};
};

// The value of the named cookie set by an answer, and its attributes.
std::optional<std::string> SetCookie(const ApiResult& r, const std::string& name) {
  // Header names are compared without regard to case, and the "=" keeps a name from matching a
  // longer one that starts with it. The first match is returned whole, attributes included.
  for (const auto& [k, v] : r.resp.headers)
    if (ToLower(k) == "set-cookie" && v.starts_with(name + "=")) return v;
  return std::nullopt;
}

// For "oauth_state=abc; Path=/" the "=" is at 11 and the ";" at 15, so three characters are taken:
// "abc". Without a ";" the length becomes huge and substr stops at the end of the string.
std::string CookieValue(const std::string& set_cookie) {
  size_t eq = set_cookie.find('=');
  return set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
}

// A login as a browser makes it: ask for the URL, visit the provider, come back.
struct Login {
  std::string auth_url;
  std::string state_cookie;  // the oauth_state value the browser now holds
  std::string callback;      // path and query the provider sent the browser back to
};

class OAuthApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    std::string err;
    ASSERT_TRUE(fakes::MakeTestCertificates(dir_.path(), &certs_, &err)) << err;
    ::setenv("SSL_CERT_FILE", certs_.ca_file.c_str(), 1);
    provider_ = std::make_unique<fakes::FakeOAuthProvider>(fakes::FakeOAuthOptions{
        .redirect_uri = std::string("https://") + kHost + "/api/v1/auth/oauth/callback"});
    ASSERT_TRUE(provider_->Start(certs_.cert_file, certs_.key_file));
    // Installed before the harness is created and at debug level, so the search for secrets in
    // TearDown also covers startup and the most detailed lines.
    SetLogWriterForTesting(
        [this](std::string_view l) {
          std::lock_guard lock(log_mu_);
          log_ += l;
        },
        LogLevel::Debug);
    h_ = std::make_unique<ApiHarness>();
    Configure(false);
  }
  void TearDown() override {
    // Null when SetUp stopped early, for example because Postgres is absent; TearDown runs even
    // then.
    if (provider_) {
      // Nothing the provider handed out or was given, nor the client secret, reached a log line.
      std::string log = Log();
      std::vector<std::string> secrets = provider_->secrets_seen();
      secrets.push_back(fakes::FakeOAuthOptions{}.client_secret);
      for (const auto& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << "logged: " << s;
    }
    // The API stops before the provider it calls, and before the log writer that captures this
    // fixture is removed.
    h_.reset();
    provider_.reset();
    SetLogWriterForTesting(nullptr, LogLevel::Info);
    auth::OAuthStates().SetClock(auth::SystemStateClock());
    auth::SetOAuthConfigForTesting(std::nullopt);
    ::unsetenv("SSL_CERT_FILE");
  }

  // Writes the global configuration and then resets the testing override, so that these values are
  // the ones in effect. It reads the provider's URLs, so provider_ must exist. The host is given
  // with port 8443, while the redirects that tests expect carry no port.
  void Configure(bool skip_tls_verify, bool enable = true) {
    GetConfig().OAuth = OAUTHConfig{enable,
                                    "tamri-web",
                                    fakes::FakeOAuthOptions{}.client_secret,
                                    skip_tls_verify,
                                    std::string(kHost) + ":8443",
                                    provider_->authorize_url(),
                                    provider_->token_url(),
                                    provider_->user_url()};
    auth::SetOAuthConfigForTesting(std::nullopt);
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Returns a partly filled Login when a step fails. The checks are EXPECT because ASSERT cannot
  // be used in a function that returns a value, so a caller can test for an empty callback.
  Login Start() {
    Login l;
    ApiResult r = h_->Call("POST", "/api/v1/auth/oauth/login");
    EXPECT_EQ(r.code(), 0) << r.raw;
    if (r.code() != 0) return l;
    l.auth_url = r.body["data"]["auth_url"].get<std::string>();
    auto cookie = SetCookie(r, "oauth_state");
    EXPECT_TRUE(cookie.has_value());
    if (!cookie) return l;
    l.state_cookie = CookieValue(*cookie);
    httpclient::Request visit;
    visit.url = l.auth_url;
    // The browser gets the CA file directly and does not rely on SSL_CERT_FILE, so it still
    // reaches the provider after a test has unset that variable for the API.
    visit.ca_file = certs_.ca_file;
    auto at = browser_.Do(visit);
    EXPECT_TRUE(at.has_value()) << at.error().message();
    if (!at) return l;
    // The redirect must be seen here and not followed, as its target is a test host name and the
    // harness makes that request itself.
    EXPECT_EQ(at->status, 302) << at->body;
    std::string location = at->Header("Location");
    std::string prefix = std::string("https://") + kHost;
    EXPECT_TRUE(location.starts_with(prefix + "/api/v1/auth/oauth/callback?")) << location;
    l.callback = location.substr(std::min(prefix.size(), location.size()));
    return l;
  }

  // An empty argument leaves its cookie out altogether, which is how a test plays a browser that
  // does not hold it.
  ApiResult Callback(const std::string& path_and_query, const std::string& state_cookie,
                     const std::string& session = "") {
    std::vector<std::string> cookies;
    if (!state_cookie.empty()) cookies.push_back("oauth_state=" + state_cookie);
    if (!session.empty()) cookies.push_back("token=" + session);
    httpclient::Headers headers;
    if (!cookies.empty()) headers.emplace_back("Cookie", Join(cookies, "; "));
    return h_->Call("GET", path_and_query, "", "", headers);
  }

  // One "user:operation:detail" line per audit row, oldest first. string_agg yields NULL over no
  // rows, and coalesce turns that into an empty string.
  std::string Audits() {
    return h_->db().Query(
        "SELECT coalesce(string_agg(user_id || ':' || operation || ':' || detail, E'\\n' ORDER BY "
        "id), '') "
        "FROM audit_logs");
  }

  testing::TempDir dir_;
  fakes::TestCertificates certs_;
  std::unique_ptr<fakes::FakeOAuthProvider> provider_;
  std::unique_ptr<ApiHarness> h_;
  httpclient::Client browser_;
  // Guards log_, which the writer extends from whichever thread is logging while the test reads
  // it.
  std::mutex log_mu_;
  std::string log_;
};

void ExpectRedirect(const ApiResult& r, const std::string& location) {
  EXPECT_EQ(r.status, 302) << r.raw;
  EXPECT_EQ(r.resp.Header("Location"), location);
}

// Checks that the answer sets no token cookie, be it because the login was refused or because the
// browser already has a session.
void ExpectNoSession(const ApiResult& r) {
  EXPECT_FALSE(SetCookie(r, "token").has_value()) << r.resp.Header("Set-Cookie");
}

TEST_F(OAuthApiTest, ExistingAccountLogsInAndTheStateIsSpent) {
  Login l = Start();
  ASSERT_FALSE(l.callback.empty());
  // A second login, used just to inspect its cookie and URL. It must leave the state of the first
  // one valid, since that is the one completed below.
  ApiResult login = h_->Call("POST", "/api/v1/auth/oauth/login");
  std::string state_cookie = *SetCookie(login, "oauth_state");
  for (const char* attr :
       {"; Path=/api/v1/auth/oauth", "; Max-Age=300", "; HttpOnly", "; Secure", "; SameSite=Lax"})
    EXPECT_NE(state_cookie.find(attr), std::string::npos) << attr << " in " << state_cookie;
  EXPECT_NE(
      login.body["data"]["auth_url"].get<std::string>().find("state=" + CookieValue(state_cookie)),
      std::string::npos);

  ApiResult r = Callback(l.callback, l.state_cookie);
  ExpectRedirect(r, "https://tamri.test/home");
  auto session = SetCookie(r, "token");
  ASSERT_TRUE(session.has_value());
  for (const char* attr : {"; Path=/", "; Max-Age=3600", "; Secure", "; SameSite=Strict"})
    EXPECT_NE(session->find(attr), std::string::npos) << attr << " in " << *session;
  EXPECT_EQ(session->find("HttpOnly"), std::string::npos);
  auto cleared = SetCookie(r, "oauth_state");
  ASSERT_TRUE(cleared.has_value());
  // A Max-Age of 0 makes the browser drop the state cookie once the login is done.
  EXPECT_NE(cleared->find("Max-Age=0"), std::string::npos) << *cleared;

  auto claims = auth::ValidateToken(*r.SetToken());
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->UUID, h_->admin_uuid);
  EXPECT_TRUE(claims->IsOauth);
  EXPECT_FALSE(claims->PendingSignup);
  // The token is also tried on an ordinary endpoint, to show that it works as a session and does
  // not merely parse.
  EXPECT_EQ(h_->Get("/api/v1/user/detail?uuid=" + h_->admin_uuid, *r.SetToken()).code(), 0);
  EXPECT_NE(Audits().find(h_->admin_uuid + ":4:OAUTH2.0 用户登录成功，客户端IP：127.0.0.1"),
            std::string::npos)
      << Audits();
  // Empty means the provider had no objection to the token request it received.
  EXPECT_EQ(provider_->last_token_refusal(), "");

  // The same answer from the provider again: the state was used up, the provider is not asked.
  int exchanges = provider_->token_requests();
  ApiResult replay = Callback(l.callback, l.state_cookie);
  ExpectRedirect(replay, kErrorPage + "492");
  ExpectNoSession(replay);
  EXPECT_EQ(provider_->token_requests(), exchanges);
  EXPECT_NE(Log().find("state不存在"), std::string::npos);
}

TEST_F(OAuthApiTest, UnknownAccountIsRefusedAndNotCreated) {
  provider_->SetUser("stranger", "stranger@example.com");
  // Counted beforehand because the harness already has accounts; the comparison needs no fixed
  // number.
  std::string users = h_->db().Query("SELECT count(*) FROM users");
  Login l = Start();
  ApiResult r = Callback(l.callback, l.state_cookie);
  ExpectRedirect(r, kErrorPage + "491");
  ExpectNoSession(r);
  EXPECT_EQ(h_->db().Query("SELECT count(*) FROM users"), users);
  EXPECT_EQ(Audits().find("OAUTH2.0"), std::string::npos);
}

TEST_F(OAuthApiTest, EveryFailureBeforeTheAccountIsTheBadRequestPage) {
  // One way for a login to fail: something the provider does wrong, or a change to what the
  // browser brings back. A null tamper leaves the callback as the provider sent it. The user gets
  // the same page in each case, so the log line is what tells the causes apart.
  struct Case {
    const char* name;
    OAuthFailure failure;
    // Turns the browser's way back into the one under test.
    std::function<void(Login&)> tamper;
    const char* logged;  // a line the cause leaves in the log
  } cases[] = {
      {"provider error", OAuthFailure::ErrorRedirect, nullptr, "OAuth服务端返回错误"},
      {"no state", OAuthFailure::None,
       [](Login& l) { l.callback = "/api/v1/auth/oauth/callback?code=abc"; }, "缺少state或code"},
      {"no code", OAuthFailure::None,
       [](Login& l) { l.callback = "/api/v1/auth/oauth/callback?state=" + l.state_cookie; },
       "缺少state或code"},
      {"unknown state", OAuthFailure::None,
       [](Login& l) {
         // The made-up state goes into both cookie and query, so the two agree and the refusal has
         // to come from looking the state up.
         l.state_cookie = "never-issued-state";
         l.callback = "/api/v1/auth/oauth/callback?code=abc&state=never-issued-state";
       },
       "state不存在"},
      {"no state cookie", OAuthFailure::None, [](Login& l) { l.state_cookie.clear(); },
       "state与浏览器不符"},
      {"token endpoint fails", OAuthFailure::TokenStatus, nullptr,
       "获取access token失败: oauth2: cannot fetch token: 500 Internal Server Error (error "
       "server_error)"},
      {"user information status", OAuthFailure::UserStatus, nullptr,
       "获取用户信息失败: API返回非成功状态码: 500"},
      {"user information not JSON", OAuthFailure::UserNotJson, nullptr,
       "获取用户信息失败: 解析用户信息失败: "},
      {"empty e-mail", OAuthFailure::UserEmptyEmail, nullptr, "获取用户信息失败: 未获取到用户邮箱"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Start(), because the error redirect already happens when the browser visits the
    // provider.
    provider_->SetFailure(c.failure);
    Login l = Start();
    if (c.tamper) c.tamper(l);
    // Searching from this position keeps a line left by an earlier case, several of which share a
    // message, from satisfying this one.
    size_t log_from = Log().size();
    ApiResult r = Callback(l.callback, l.state_cookie);
    ExpectRedirect(r, kErrorPage + "492");
    ExpectNoSession(r);
    // The state cookie is cleared on failure too, not just after a successful login.
    auto cleared = SetCookie(r, "oauth_state");
    EXPECT_TRUE(cleared && cleared->find("Max-Age=0") != std::string::npos);
    EXPECT_NE(Log().find(c.logged, log_from), std::string::npos) << Log().substr(log_from);
  }
  provider_->SetFailure(OAuthFailure::None);
  EXPECT_EQ(Audits().find("OAUTH2.0"), std::string::npos);
}

TEST_F(OAuthApiTest, StateCookieMustBeTheOneOfThisLogin) {
  // Both states are issued and unexpired, so the pairing of callback and cookie is the sole thing
  // wrong.
  Login victim = Start();
  Login other = Start();
  // The callback of one login arriving in a browser holding another login's state (login CSRF).
  ApiResult r = Callback(victim.callback, other.state_cookie);
  ExpectRedirect(r, kErrorPage + "492");
  ExpectNoSession(r);
  EXPECT_EQ(provider_->token_requests(), 0);
  // The refused attempt did not spend the state: the right browser still completes its login.
  ExpectRedirect(Callback(victim.callback, victim.state_cookie), "https://tamri.test/home");
}

TEST_F(OAuthApiTest, StateExpiresAfterFiveMinutes) {
  auto clock = std::make_shared<ManualClock>();
  auth::OAuthStates().SetClock(clock);
  Login l = Start();
  // 301 seconds, one more than the 300 a state lives.
  clock->Advance(std::chrono::seconds(5 * 60 + 1));
  ApiResult r = Callback(l.callback, l.state_cookie);
  ExpectRedirect(r, kErrorPage + "492");
  EXPECT_EQ(provider_->token_requests(), 0);
  EXPECT_NE(Log().find("state已过期"), std::string::npos);

  Login in_time = Start();
  // 290 seconds after this login's state was issued. The ten left over absorb the real time the
  // test takes, since the clock keeps running. The earlier 301 do not count, as the state was
  // issued after them.
  clock->Advance(std::chrono::seconds(4 * 60 + 50));
  ExpectRedirect(Callback(in_time.callback, in_time.state_cookie), "https://tamri.test/home");
}

TEST_F(OAuthApiTest, ProviderCertificateIsCheckedUnlessTold) {
  Login l = Start();
  ::unsetenv("SSL_CERT_FILE");  // the provider's CA is no longer trusted
  // The browser's part was finished while the CA was still trusted. What fails now is the API's
  // own connection to the token endpoint, before a request gets through, so the provider counts
  // none.
  ApiResult refused = Callback(l.callback, l.state_cookie);
  ExpectRedirect(refused, kErrorPage + "492");
  EXPECT_EQ(provider_->token_requests(), 0);
  EXPECT_NE(Log().find("获取access token失败: "), std::string::npos);

  // The CA stays untrusted for the API, so the login that follows can succeed only because
  // verification is switched off.
  Configure(true);
  Login skipped = Start();
  ExpectRedirect(Callback(skipped.callback, skipped.state_cookie), "https://tamri.test/home");
}

TEST_F(OAuthApiTest, ValidSessionIsRedirectedWithoutTheProvider) {
  // A session of an OAuth user whose signup is unfinished, which must lead to the signup page
  // instead of home.
  auto pending = auth::GenerateToken({h_->admin_uuid, "admin", "admin", true}, true, true);
  ASSERT_TRUE(pending);
  struct Case {
    std::string session, location;
  } cases[] = {{h_->admin_token, "https://tamri.test/home"},
               {*pending, "https://tamri.test/signup?uuid=" + h_->admin_uuid}};
  for (const auto& c : cases) {
    // The code and state are invented and no state cookie is sent, so the redirect can come from
    // nothing but the session.
    ApiResult r = Callback("/api/v1/auth/oauth/callback?code=abc&state=xyz", "", c.session);
    ExpectRedirect(r, c.location);
    ExpectNoSession(r);
  }
  // A session that does not validate is no shortcut: the callback is judged on its own.
  ExpectRedirect(Callback("/api/v1/auth/oauth/callback", "", "not-a-token"), kErrorPage + "492");
  EXPECT_EQ(provider_->token_requests(), 0);
}

TEST_F(OAuthApiTest, LoginWhenDisabled) {
  Configure(false, false);
  ApiResult r = h_->Call("POST", "/api/v1/auth/oauth/login");
  // Compares the raw text, which also pins the field order and the absence of a data field.
  EXPECT_EQ(r.raw, R"({"code":-4,"error":"OAUTH2.0认证登录功能暂未启用！"})");
  EXPECT_FALSE(SetCookie(r, "oauth_state").has_value());
}

TEST_F(OAuthApiTest, NewAccountWhenNotOnlyExistingUsers) {
  // Starts from the configuration in effect and changes one field, so the provider's URLs and
  // client settings stay as Configure() wrote them.
  auto cfg = auth::GetOAuthConfig();
  cfg.OnlyExistingUsers = false;
  auth::SetOAuthConfigForTesting(cfg);
  provider_->SetUser("newcomer", "newcomer@example.com");
  Login l = Start();
  ApiResult r = Callback(l.callback, l.state_cookie);
  std::string uuid = h_->db().Query("SELECT uuid FROM users WHERE username = 'newcomer'");
  ASSERT_FALSE(uuid.empty());
  ExpectRedirect(r, "https://tamri.test/signup?uuid=" + uuid);
  // With no token cookie the empty string is validated and fails the assertion below, instead of
  // an empty optional being dereferenced.
  auto claims = auth::ValidateToken(r.SetToken().value_or(""));
  ASSERT_TRUE(claims);
  EXPECT_TRUE(claims->IsOauth);
  EXPECT_TRUE(claims->PendingSignup);
  // Concatenation casts the boolean to text, so it reads "false" and not the "f" of a plain
  // boolean column.
  EXPECT_EQ(
      h_->db().Query("SELECT email || ':' || is_admin FROM users WHERE uuid = '" + uuid + "'"),
      "newcomer@example.com:false");
  // No role: the provider decides who someone is, not what they may do.
  EXPECT_EQ(h_->db().Query("SELECT count(*) FROM user_roles WHERE user_dao_uuid = '" + uuid + "'"),
            "0");
  EXPECT_NE(Audits().find(uuid + ":4:OAUTH2.0 新用户注册，客户端IP：127.0.0.1"), std::string::npos)
      << Audits();
}

}  // namespace
}  // namespace tamri
