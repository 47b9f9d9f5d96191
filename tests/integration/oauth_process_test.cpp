/*
 * Runs the service binary with OAuth enabled and plays the browser's part in a login: the login
 * route hands out a state cookie and a provider address, the provider redirects to the callback,
 * and the callback sets the session token. The test carries each redirect by hand, so it can
 * replay a callback or pair it with the state of another login. The provider, CI server and broker
 * fakes start before the config file is written, because their addresses go into it. At the end
 * the process is stopped and its whole output is searched for the secrets used on the way.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "clients/httpclient/http_client.h"
#include "core/strings.h"
#include "fakes/ci/fake_jenkins.h"
#include "fakes/mq/fake_rocketmq.h"
#include "fakes/oauth/fake_oauth_provider.h"
#include "fakes/oauth/test_certs.h"
#include "support/process.h"
#include "support/test_support.h"

namespace tamri {
namespace {

using testing::Process;

constexpr const char* kHost = "tamri.test";

// Walks all headers because a response can carry several Set-Cookie lines. Header names compare
// without case, and the "=" after the name keeps "token" from matching a longer name such as
// "token2=". Returns the first match, or "" when the cookie is not set.
std::string SetCookie(const httpclient::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (ToLower(k) == "set-cookie" && v.starts_with(name + "=")) return v;
  return "";
}

// Takes the text between the first "=" and the first ";". For "oauth_state=abc; Path=/" eq is 11
// and ";" is at 15, so 3 characters from 12 on give "abc". Without a ";" the count is huge and
// substr stops at the end; an empty input gives "".
std::string CookieValue(const std::string& set_cookie) {
  size_t eq = set_cookie.find('=');
  return set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
}

// The binary itself, configured for OAuth against the provider stand-in, which it trusts only
// through SSL_CERT_FILE.
TEST(OAuthProcessTest, LoginThroughTheRunningService) {
  TAMRI_REQUIRE_POSTGRES();
  testing::TempDir dir;
  fakes::TestCertificates certs;
  std::string err;
  ASSERT_TRUE(fakes::MakeTestCertificates(dir.path(), &certs, &err)) << err;
  fakes::FakeOAuthProvider provider(fakes::FakeOAuthOptions{
      .redirect_uri = std::string("https://") + kHost + "/api/v1/auth/oauth/callback"});
  ASSERT_TRUE(provider.Start(certs.cert_file, certs.key_file));
  testing::TestDatabase db;
  fakes::FakeJenkins jenkins(fakes::FakeJenkinsOptions{.user = "admin", .password = "jenkins-pw"});
  ASSERT_TRUE(jenkins.Start());
  testing::FakeRocketMQ broker;
  ASSERT_TRUE(broker.Start().has_value());

  int port = testing::FreePort();
  // The provider above was built with the default client secret, so a fresh options object yields
  // the same value for the config and for the log search at the end.
  const std::string secret = fakes::FakeOAuthOptions{}.client_secret;
  // The domain carries a port here, while the redirects expected below name the host without one.
  testing::WriteFile(
      dir.File("config.toml"),
      fmt::format(R"(
[server]
host = "127.0.0.1"
port = {}
type = "legacy"
[database]
host = "{}"
port = {}
user = "{}"
dbname = "{}"
debug = true
[logging]
level = "debug"
[jenkins]
url = "http://127.0.0.1:{}"
username = "admin"
password = "jenkins-pw"
[rocketmq]
nameservers = "{}"
statusTopic = "status"
dataTopic = "data"
[oauth]
enable = true
clientId = "tamri-web"
clientSecret = "{}"
domain = "{}:8443"
authURL = "{}"
tokenURL = "{}"
apiURL = "{}"
)",
                  port, db.config().Host, db.config().Port, db.config().User, db.config().DBName,
                  jenkins.port(), broker.nameserver_addr(), secret, kHost, provider.authorize_url(),
                  provider.token_url(), provider.user_url()));
  Process p({TAMRI_BINARY, "-c", dir.path()},
            {{"TAMRI_INIT_ADMIN_PASSWORD", "first-admin-pw"}, {"SSL_CERT_FILE", certs.ca_file}});
  ASSERT_TRUE(p.WaitFor("launching all services")) << p.output();

  httpclient::Client client;
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  auto call = [&](const std::string& method, const std::string& path,
                  const std::string& cookies) -> httpclient::Response {
    httpclient::Request req;
    req.method = method;
    // Full https addresses go to the provider as they are; other paths go to the service on its
    // local port.
    req.url = path.starts_with("https://") ? path : base + path;
    req.ca_file = certs.ca_file;
    if (!cookies.empty()) req.headers.emplace_back("Cookie", cookies);
    // Retries when no response came at all, up to 100 times with 50 ms between. An answer of any
    // status returns at once, so refusals reach the caller.
    for (int i = 0; i < 100; ++i) {
      if (auto r = client.Do(req)) return *r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << method << " " << path << " never answered";
    return {};
  };
  // One browser's way out to the provider and back.
  auto start = [&](std::string* state_cookie) {
    auto login = call("POST", "/api/v1/auth/oauth/login", "");
    auto body = nlohmann::json::parse(login.body, nullptr, false);
    // The default of 999 keeps an answer without a code from passing as success.
    EXPECT_EQ(body.value("code", 999), 0) << login.body;
    *state_cookie = CookieValue(SetCookie(login, "oauth_state"));
    auto at = call("GET", body["data"].value("auth_url", ""), "");
    std::string location = at.Header("Location");
    std::string prefix = std::string("https://") + kHost;
    EXPECT_TRUE(location.starts_with(prefix + "/api/v1/auth/oauth/callback?")) << location;
    // Cuts off the public host so that call() sends the rest, path and query, to the local port.
    // The min keeps substr from throwing when the provider answered with something shorter than
    // the prefix, since the check above does not stop the lambda.
    return location.substr(std::min(prefix.size(), location.size()));
  };

  std::string state;
  std::string callback = start(&state);
  auto done = call("GET", callback, "oauth_state=" + state);
  EXPECT_EQ(done.status, 302);
  EXPECT_EQ(done.Header("Location"), "https://tamri.test/home");
  std::string token = CookieValue(SetCookie(done, "token"));
  ASSERT_FALSE(token.empty()) << done.Header("Set-Cookie");
  auto roles = call("GET", "/api/v1/role/list", "token=" + token);
  EXPECT_NE(roles.body.find("\"code\":0"), std::string::npos) << roles.body;
  // The audit row is looked up by the admin's uuid, so this also shows which local user the login
  // was tied to.
  std::string admin = db.Query("SELECT uuid FROM users WHERE username = 'admin'");
  EXPECT_EQ(db.Query("SELECT detail FROM audit_logs WHERE user_id = '" + admin +
                     "' AND detail LIKE 'OAUTH2.0%'"),
            "OAUTH2.0 用户登录成功，客户端IP：127.0.0.1");

  // The same way back again, and another login's way back in this browser: both refused.
  EXPECT_EQ(call("GET", callback, "oauth_state=" + state).Header("Location"),
            "https://tamri.test/error?code=492");
  std::string other_state;
  std::string other = start(&other_state);
  EXPECT_EQ(call("GET", other, "oauth_state=" + state).Header("Location"),
            "https://tamri.test/error?code=492");
  // Three callbacks have been sent by now, but one token request was made: both refusals came
  // before the code was exchanged.
  EXPECT_EQ(provider.token_requests(), 1);
  // A browser with a session goes home without a new login.
  EXPECT_EQ(call("GET", other, "token=" + token).Header("Location"), "https://tamri.test/home");

  p.Signal(SIGTERM);
  // Waiting for the exit first means the output read next includes the shutdown lines.
  EXPECT_EQ(p.Wait(), 0) << p.output();
  std::string out = p.output();
  EXPECT_NE(out.find("stopping auth service"), std::string::npos);
  std::vector<std::string> secrets = provider.secrets_seen();
  secrets.push_back(secret);
  // A lower bound, so that the loop below cannot pass by having nothing to search for.
  EXPECT_GE(secrets.size(), 4u);  // code, verifier, access and refresh token, client secret
  for (const auto& s : secrets) EXPECT_EQ(out.find(s), std::string::npos) << "logged: " << s;
  EXPECT_EQ(out.find(token), std::string::npos);
}

}  // namespace
}  // namespace tamri
