#include "support/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "clients/httpclient/http_client.h"
#include "core/strings.h"
#include "fakes/ci/fake_jenkins.h"
#include "fakes/mq/fake_rocketmq.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace tamri {
namespace {

using testing::Process;
using testing::TempDir;
using testing::TestDatabase;

struct Peers {
  std::string jenkins_url = "http://127.0.0.1:1";
  std::string nameservers = "127.0.0.1:1";
  std::string data_topic = "data";
};

std::string ConfigText(const DBConfig& db, const std::string& type, int port, const Peers& peers = {}) {
  return fmt::format(R"(
[server]
host = "127.0.0.1"
port = {}
type = "{}"
[database]
host = "{}"
port = {}
user = "{}"
dbname = "{}"
[jenkins]
url = "{}"
username = "admin"
password = "secret-jenkins-pw"
[rocketmq]
nameservers = "{}"
statusTopic = "status"
dataTopic = "{}"
)",
                     port, type, db.Host, db.Port, db.User, db.DBName, peers.jenkins_url,
                     peers.nameservers, peers.data_topic);
}

TEST(ProcessTest, BadConfigFileExitsOne) {
  TempDir dir;
  testing::WriteFile(dir.File("config.toml"), "[server\n");
  Process p({TAMRI_BINARY, "-c", dir.path()}, {{"TAMRI_TEST_MODE", ""}});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.output().find("failed to read config file: "), std::string::npos) << p.output();
}

TEST(ProcessTest, UnreachableDatabaseEndsBeforeValidation) {
  TempDir dir;
  DBConfig db{"127.0.0.1", testing::FreePort(), "postgres", "", "none", false, "", 0};
  testing::WriteFile(dir.File("config.toml"), ConfigText(db, "BOGUS", 0));
  Process p({TAMRI_BINARY, "-c", dir.path()});
  EXPECT_EQ(p.Wait(), 1);
  std::string out = p.output();
  EXPECT_NE(out.find("数据库连接初始化失败: "), std::string::npos) << out;
  EXPECT_EQ(out.find("配置验证失败"), std::string::npos) << out;
  EXPECT_EQ(out.find("=== 配置摘要 ==="), std::string::npos) << out;
}

// A database, a fake Jenkins and a fake broker for a process under test.
class ProcessDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    tdb_ = std::make_unique<TestDatabase>();
    jenkins_ = std::make_unique<fakes::FakeJenkins>(
        fakes::FakeJenkinsOptions{.user = "admin", .password = "secret-jenkins-pw"});
    ASSERT_TRUE(jenkins_->Start());
    broker_ = std::make_unique<testing::FakeRocketMQ>();
    ASSERT_TRUE(broker_->Start().has_value());
    peers_.jenkins_url = fmt::format("http://127.0.0.1:{}", jenkins_->port());
    peers_.nameservers = broker_->nameserver_addr();
  }
  std::string Config(const std::string& type, int port) {
    return ConfigText(tdb_->config(), type, port, peers_);
  }
  std::unique_ptr<TestDatabase> tdb_;
  std::unique_ptr<fakes::FakeJenkins> jenkins_;
  std::unique_ptr<testing::FakeRocketMQ> broker_;
  Peers peers_;
  TempDir dir_;
};

TEST_F(ProcessDbTest, InvalidPlatformTypeFailsValidation) {
  testing::WriteFile(dir_.File("config.toml"), Config("LEGACY", 0));
  Process p({TAMRI_BINARY, "-c", dir_.path()});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.output().find("配置验证失败: 无效的平台类型: LEGACY，必须是 'cloud' 或 'legacy'"),
            std::string::npos)
      << p.output();
}

TEST_F(ProcessDbTest, SigtermShutsDownInOrder) {
  testing::WriteFile(dir_.File("config.toml"),
                     Config("legacy", testing::FreePort()));
  for (int sig : {SIGTERM, SIGINT}) {
    Process p({TAMRI_BINARY, "-c", dir_.path()});
    ASSERT_TRUE(p.WaitFor("launching all services")) << p.output();
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0) << p.output();
    std::string out = p.output();
    EXPECT_EQ(out.find("secret-jenkins-pw"), std::string::npos);
    std::vector<std::string> order = {"正在初始化数据库连接...", "数据库连接初始化成功",
                                      "=== 配置摘要 ===",     "平台初始化成功 [type:legacy]",
                                      "Jenkins客户端初始化校验通过",
                                      "RocketMQ ConsumerGroup: tamri_data_sconsumer_tamri",
                                      "正在初始化rocketmq...", "rocketmq 初始化成功",
                                      "initializing role service", "launching all services",
                                      "server exited gracefully", "stopping role service",
                                      "stopping audit service", "正在关闭数据库连接...",
                                      "数据库连接已关闭",     "tamri exited."};
    size_t pos = 0;
    for (const auto& line : order) {
      size_t at = out.find(line, pos);
      ASSERT_NE(at, std::string::npos) << "missing in order: " << line << "\n" << out;
      pos = at;
    }
  }
}

TEST_F(ProcessDbTest, FirstAdministratorFromEnvironmentCanLogIn) {
  int port = testing::FreePort();
  testing::WriteFile(dir_.File("config.toml"), Config("legacy", port));
  {
    Process p({TAMRI_BINARY, "-c", dir_.path()});
    ASSERT_TRUE(p.WaitFor("launching all services")) << p.output();
    EXPECT_NE(p.output().find("TAMRI_INIT_ADMIN_PASSWORD"), std::string::npos);  // how-to warning
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
  Process p({TAMRI_BINARY, "-c", dir_.path()}, {{"TAMRI_INIT_ADMIN_PASSWORD", "first-admin-pw"}});
  ASSERT_TRUE(p.WaitFor("已创建初始管理员账户 admin")) << p.output();
  httpclient::Client client;
  httpclient::Request req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/api/v1/auth/login", port);
  req.headers = {{"Authorization", "Basic " + Base64Encode("admin:first-admin-pw")}};
  Result<httpclient::Response> resp = Fail("not tried");
  for (int i = 0; i < 100; ++i) {
    resp = client.Do(req);
    if (resp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(resp.has_value());
  EXPECT_NE(resp->body.find("\"code\":0"), std::string::npos) << resp->body;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.output().find("first-admin-pw"), std::string::npos);
  EXPECT_NE(p.output().find("server exited gracefully"), std::string::npos);
}

// Peak resident memory of a process (VmHWM), in bytes.
long long PeakRss(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// Eight clients without a session sending 79 MiB bodies at once (to an unknown path, above an
// upload route's limit, within it) are answered from their headers: the process's peak memory
// stays where it was instead of growing by the bodies.
TEST_F(ProcessDbTest, UnauthenticatedBodiesAreAnsweredWithoutBeingHeld) {
  int port = testing::FreePort();
  testing::WriteFile(dir_.File("config.toml"), Config("legacy", port));
  Process p({TAMRI_BINARY, "-c", dir_.path()});
  ASSERT_TRUE(p.WaitFor("launching all services")) << p.output();
  for (int i = 0; i < 100; ++i) {
    testing::RawConnection probe(port);
    if (probe.ok() && probe.Send("GET /api/v1/platform/version HTTP/1.1\r\n\r\n") && probe.Read())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const long long before = PeakRss(p.pid());
  constexpr uint64_t kBody = 79ull << 20;
  struct Client {
    std::string head;
    uint64_t size;
    int status;
    std::string body;
  };
  const std::string kNoSession = R"({"code":-2,"error":"未登录或登录已过期"})";
  const std::vector<Client> kinds = {
      {fmt::format("POST /api/v1/nowhere HTTP/1.1\r\nContent-Length: {}\r\n\r\n", kBody), kBody,
       404, ""},
      {fmt::format("POST /api/v1/templates/upload HTTP/1.1\r\nContent-Length: {}\r\n\r\n", kBody),
       kBody, 200, kNoSession},
      {fmt::format("POST /api/v1/signature/upload HTTP/1.1\r\nContent-Length: {}\r\n\r\n", kBody),
       kBody, 200, kNoSession},
      {fmt::format("POST /api/v1/templates/upload HTTP/1.1\r\nCookie: token=forged\r\n"
                   "Content-Length: {}\r\n\r\n",
                   60ull << 20),
       60ull << 20, 200,
       R"({"code":-2,"error":"token is malformed: token contains an invalid number of segments"})"},
  };
  std::vector<std::future<std::optional<testing::RawResponse>>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      testing::RawConnection conn(port);
      uint64_t sent = 0;
      const Client& c = kinds[i % kinds.size()];
      return conn.SendUntilAnswered(c.head, c.size, &sent);
    }));
  }
  for (int i = 0; i < 8; ++i) {
    auto r = clients[i].get();
    const Client& want = kinds[i % kinds.size()];
    ASSERT_TRUE(r.has_value()) << want.head;
    EXPECT_EQ(r->status, want.status) << want.head;
    if (!want.body.empty()) EXPECT_EQ(r->body, want.body) << want.head;
  }
  const long long after = PeakRss(p.pid());
  std::printf("peak RSS before %.1f MiB, after eight 79 MiB bodies %.1f MiB (+%.1f MiB)\n",
              before / 1048576.0, after / 1048576.0, (after - before) / 1048576.0);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory in quarantine before reusing it: a looser bound, still
  // far below the 632 MiB the eight bodies would take if they were held.
  constexpr long long kBound = 64ll << 20;
#else
  constexpr long long kBound = 8ll << 20;
#endif
  EXPECT_LT(after - before, kBound);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST_F(ProcessDbTest, StartUpPeerFailuresAreFatal) {
  peers_.data_topic = "bad/topic";
  testing::WriteFile(dir_.File("config.toml"), Config("legacy", testing::FreePort()));
  {
    Process p({TAMRI_BINARY, "-c", dir_.path()});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.output().find("rocketmq 初始化失败: invalid topic name"), std::string::npos) << p.output();
  }
  peers_.data_topic = "data";
  peers_.jenkins_url = "http://127.0.0.1:1";
  testing::WriteFile(dir_.File("config.toml"), Config("legacy", testing::FreePort()));
  Process p({TAMRI_BINARY, "-c", dir_.path()});
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(p.output().find("Jenkins客户端初始化失败: 初始化CSRF令牌失败: "), std::string::npos) << p.output();
}

}  // namespace
}  // namespace tamri
