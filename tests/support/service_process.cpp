/*
 * Writes a configuration file, starts two fake peers, launches the service binary against them and
 * talks to it over loopback HTTP. The constructor settles the port and peers, and Start has to
 * succeed before Post, Call or Token can reach the service. Those three share token_, a session
 * token fetched on first use and kept across restarts. Token obtains it through
 * LogInWhenListening, which waits for the listener, while Post makes a single login attempt of its
 * own.
 */
#include "support/service_process.h"

#include <fmt/format.h>

#include <thread>

#include "clients/httpclient/http_client.h"
#include "core/strings.h"
#include "fakes/ci/fake_jenkins.h"
#include "fakes/mq/fake_rocketmq.h"

namespace tamri::testing {
namespace {

constexpr const char* kJenkinsPassword = "jenkins-password";

}  // namespace

ServiceProcess::ServiceProcess(const DBConfig& db, std::map<std::string, std::string> env)
    : db_(db), env_(std::move(env)) {
  // Both fakes are started before the configuration is written, because the file quotes the
  // addresses they listen on.
  jenkins_ = std::make_unique<fakes::FakeJenkins>(
      fakes::FakeJenkinsOptions{.user = "admin", .password = kJenkinsPassword});
  if (!jenkins_->Start()) throw std::runtime_error("fake Jenkins did not start");
  broker_ = std::make_unique<FakeRocketMQ>();
  if (!broker_->Start()) throw std::runtime_error("fake broker did not start");
  // Chosen once per object, so the configuration file and base_url stay valid when Start launches
  // the binary again.
  port_ = FreePort();
  WriteFile(dir_.File("config.toml"), fmt::format(R"(
[server]
host = "127.0.0.1"
port = {}
type = "legacy"
[database]
host = "{}"
port = {}
user = "{}"
dbname = "{}"
[jenkins]
url = "{}"
username = "admin"
password = "{}"
[rocketmq]
nameservers = "{}"
statusTopic = "status"
dataTopic = "data"
)",
                                                  port_, db.Host, db.Port, db.User, db.DBName,
                                                  jenkins_->url(), kJenkinsPassword,
                                                  broker_->nameserver_addr()));
  // emplace leaves an existing entry alone, so a value the caller passed in `env` wins over this
  // default.
  env_.emplace("TAMRI_INIT_ADMIN_PASSWORD", kAdminPassword);
}

// Defined here because the header only forward-declares the two fakes, and unique_ptr needs their
// full types to delete them. Members go in reverse order, so the process object is destroyed
// before its peers and the directory with its configuration.
ServiceProcess::~ServiceProcess() = default;

std::string ServiceProcess::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

bool ServiceProcess::Start() {
  // Destroys the old Process before the new one is constructed. Assignment alone would build the
  // new one first, with both configured for the same port.
  proc_.reset();
  proc_ = std::make_unique<Process>(std::vector<std::string>{TAMRI_BINARY, "-c", dir_.path()},
                                    env_);
  // The message comes slightly before the listener opens, so it is not enough by itself. The loop
  // below polls the API with 200 pauses of 50 ms, about 10 s plus the time the requests take.
  if (!proc_->WaitFor("launching all services", std::chrono::seconds(60))) return false;
  httpclient::Client client;
  httpclient::Request req;
  req.url = base_url() + "/api/v1/platform/info";
  req.timeout = std::chrono::seconds(5);
  for (int i = 0; i < 200; ++i) {
    if (auto r = client.Do(req); r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Result<nlohmann::json> ServiceProcess::Post(const std::string& path, const nlohmann::json& body,
                                            std::chrono::seconds timeout) {
  httpclient::Client client;
  if (token_.empty()) {
    httpclient::Request login;
    login.method = "POST";
    login.url = base_url() + "/api/v1/auth/login";
    login.basic_auth = std::pair{std::string("admin"), std::string(kAdminPassword)};
    login.timeout = std::chrono::seconds(30);
    auto r = client.Do(login);
    if (!r) return Fail(r.error());
    // With exceptions off, a malformed body yields a discarded value. That is not an object, so
    // the check below covers it too.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains("data") || !j["data"].contains("token"))
      return Fail("login failed: " + r->body);
    token_ = j["data"]["token"].get<std::string>();
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = base_url() + "/api/v1" + path;
  req.body = body.dump();
  req.headers = {{"Content-Type", "application/json"}, {"Cookie", "token=" + token_}};
  req.timeout = timeout;
  auto r = client.Do(req);
  if (!r) return Fail(r.error());
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  // The HTTP status is not looked at: an error answer with a JSON body is returned as a success,
  // and callers must inspect the JSON.
  if (j.is_discarded()) return Fail("not JSON: " + r->body);
  return j;
}

void ServiceProcess::AppendConfig(const std::string& text) {
  WriteFile(dir_.File("config.toml"), ReadFile(dir_.File("config.toml")) + "\n" + text + "\n");
}

std::string ServiceProcess::Token() {
  // A failed login leaves token_ empty, so the next call tries again.
  if (token_.empty()) token_ = LogInWhenListening(port_, "admin", kAdminPassword);
  return token_;
}

Result<nlohmann::json> ServiceProcess::Call(const std::string& method, const std::string& path,
                                            const std::string& body,
                                            const std::string& content_type,
                                            std::chrono::milliseconds timeout) {
  // `timeout` covers the request below but not this login, which can wait for the listener first.
  std::string token = Token();
  if (token.empty()) return Fail("login failed");
  httpclient::Client client;
  httpclient::Request req;
  req.method = method;
  req.url = base_url() + "/api/v1" + path;
  req.body = body;
  req.headers = {{"Cookie", "token=" + token}};
  if (!body.empty()) req.headers.emplace_back("Content-Type", content_type);
  req.timeout = timeout;
  auto r = client.Do(req);
  if (!r) return Fail(r.error());
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return Fail(fmt::format("HTTP {}, not JSON: {}", r->status, r->body));
  return j;
}

std::string LogInWhenListening(int port, const std::string& user, const std::string& password) {
  httpclient::Client client;
  httpclient::Request login;
  login.method = "POST";
  login.url = fmt::format("http://127.0.0.1:{}/api/v1/auth/login", port);
  login.headers = {{"Authorization", "Basic " + Base64Encode(user + ":" + password)}};
  // The first attempt is immediate, then up to 100 more follow at 50 ms intervals: 101 attempts
  // and 5 s of pauses.
  for (int i = 0; i <= 100; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto r = client.Do(login);
    // Transport errors are the one case that is retried. Any HTTP answer ends the loop, so a
    // rejected password returns "" at once.
    if (!r) continue;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_object() && j.contains("data") && j["data"].contains("token"))
      return j["data"]["token"].get<std::string>();
    return "";
  }
  return "";
}

}  // namespace tamri::testing
