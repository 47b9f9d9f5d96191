/*
 * Checks what an operator sees of the service: the probes, the metrics page and its allow list,
 * the access log and the exit code after SIGTERM. The fixture prepares a database and two fakes,
 * then Start writes a config around them, launches the binary and polls it until it is live. Get
 * uses the port that Start picked, so Start has to come first in each test that uses the fixture.
 * The last test runs without the binary and times the database ping against a silent port and a
 * closed one.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "clients/httpclient/http_client.h"
#include "db/db.h"
#include "db/pool.h"
#include "fakes/ci/fake_jenkins.h"
#include "fakes/mq/fake_rocketmq.h"
#include "support/process.h"
#include "support/test_support.h"

namespace tamri {
namespace {

using testing::Process;
using testing::TempDir;

// The service binary on a test database, with the CI server and the broker faked.
class OperationsTest : public ::testing::Test {
 protected:
  // The fakes have to be running before Start is called, since it writes their ports into the
  // config.
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    tdb_ = std::make_unique<testing::TestDatabase>();
    jenkins_ = std::make_unique<fakes::FakeJenkins>(
        fakes::FakeJenkinsOptions{.user = "admin", .password = "jenkins-pw-1"});
    ASSERT_TRUE(jenkins_->Start());
    broker_ = std::make_unique<testing::FakeRocketMQ>();
    ASSERT_TRUE(broker_->Start().has_value());
  }

  // Starts the service with extra [server] lines; returns once /livez answers.
  std::unique_ptr<Process> Start(const std::string& server_extra = "") {
    // Each call takes a new port and rewrites the same config file, so a test can stop one
    // instance and start another with different settings.
    port_ = testing::FreePort();
    const DBConfig& db = tdb_->config();
    // The extra lines land at the end of the [server] table, ahead of [database], so TOML reads
    // them as server keys.
    testing::WriteFile(dir_.File("config.toml"),
                       fmt::format(R"(
[server]
host = "127.0.0.1"
port = {}
type = "legacy"
{}
[database]
host = "{}"
port = {}
user = "{}"
dbname = "{}"
[jenkins]
url = "http://127.0.0.1:{}"
username = "admin"
password = "jenkins-pw-1"
[rocketmq]
nameservers = "{}"
statusTopic = "status"
dataTopic = "data"
)",
                                   port_, server_extra, db.Host, db.Port, db.User, db.DBName,
                                   jenkins_->port(), broker_->nameserver_addr()));
    auto p = std::make_unique<Process>(std::vector<std::string>{TAMRI_BINARY, "-c", dir_.path()});
    // Allows 200 tries with 50 ms pauses, about 10 seconds when connections are refused at once.
    // When they run out the process is returned all the same, so tests check a status themselves
    // and print the output.
    for (int i = 0; i < 200 && Get("/livez").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return p;
  }

  // A transport failure becomes a default response, which a caller notices through its status
  // check. The polling in Start relies on this while the port is still closed.
  httpclient::Response Get(const std::string& path) {
    httpclient::Request req;
    req.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    req.timeout = std::chrono::seconds(10);
    auto r = client_.Do(req);
    return r ? *r : httpclient::Response{};
  }

  // The process is a local of each test, so it is gone before the database and fakes it talks to
  // are destroyed.
  std::unique_ptr<testing::TestDatabase> tdb_;
  std::unique_ptr<fakes::FakeJenkins> jenkins_;
  std::unique_ptr<testing::FakeRocketMQ> broker_;
  httpclient::Client client_;
  TempDir dir_;
  int port_ = 0;
};

TEST_F(OperationsTest, ProbesMetricsAndDocumentAnswerFromTheBinary) {
  auto p = Start();
  auto live = Get("/livez");
  ASSERT_EQ(live.status, 200) << p->output();
  EXPECT_EQ(live.body, R"({"status":"ok"})");
  auto ready = Get("/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.body, R"({"status":"ok"})");
  EXPECT_EQ(Get("/api/v1/platform/info").status, 200);
  EXPECT_EQ(Get("/api/v1/user/detail?uuid=x").status, 200);  // -2 in the envelope
  EXPECT_EQ(Get("/no/such/path").status, 404);
  auto doc = Get("/api/v1/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_NE(doc.body.find("\"openapi\": \"3.1.0\""), std::string::npos);

  // The counters below are exact and depend on the requests above, each sent once. Another Get of
  // one of those routes before this line would change its count. /livez is left out of the list
  // because Start polls it an unknown number of times.
  auto m = Get("/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Entries that end in a space or an open label match the name alone, as their values differ
  // between runs. The user/detail route is labelled without its query string, and an unknown path
  // is counted as "unmatched".
  for (const char* line : {
           R"(tamri_http_requests_total{route="/api/v1/platform/info",method="GET",code="200"} 1)",
           R"(tamri_http_requests_total{route="/api/v1/user/detail",method="GET",code="200"} 1)",
           R"(tamri_http_requests_total{route="unmatched",method="GET",code="404"} 1)",
           R"(tamri_http_request_duration_seconds_count{route="/readyz",method="GET"} 1)",
           R"(tamri_webhook_deliveries_total{outcome="delivered"} 0)",
           R"(tamri_tasks{status="pending"} 0)",
           R"(tamri_tasks{status="error"} 0)",
           "tamri_download_cache_bytes ",
           "tamri_download_cache_entries ",
           "tamri_download_cache_limit_bytes ",
           "tamri_db_connections{state=\"idle\"} ",
           "tamri_process_resident_memory_bytes ",
           "tamri_build_info{version=",
       })
    EXPECT_NE(m.body.find(line), std::string::npos) << line << "\n" << m.body;
  std::string out;
  EXPECT_TRUE(testing::PromtoolAccepts(m.body, &out)) << out << "\n" << m.body;

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  // Probes are polled often: their access lines are left out at the info level.
  std::string log = p->output();
  EXPECT_NE(log.find("\"/api/v1/platform/info\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"/livez\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"/metrics\""), std::string::npos) << log;
}

TEST_F(OperationsTest, MetricsAllowListRefusesOtherPeers) {
  auto p = Start(R"(metricsAllow = ["10.9.9.9", "192.168.0.0/16"])");
  EXPECT_EQ(Get("/livez").status, 200) << p->output();
  auto m = Get("/metrics");
  EXPECT_EQ(m.status, 403);
  EXPECT_EQ(m.body.find("tamri_"), std::string::npos);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);

  auto p2 = Start(R"(metricsAllow = ["127.0.0.0/8"])");
  EXPECT_EQ(Get("/metrics").status, 200) << p2->output();
  p2->Signal(SIGTERM);
  EXPECT_EQ(p2->Wait(), 0);
}

// The readiness check of the database gives up after its limit when the server accepts the
// connection but never answers, and reports a refused connection at once.
TEST(ReadinessPingTest, GivesUpAfterTheLimit) {
  // The port stays 0, so the system picks one and getsockname reads it back. Nothing calls accept:
  // the kernel completes the connection from the backlog, and the client then waits for a reply
  // that does not come.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int silent_port = ntohs(addr.sin_port);

  db::Database silent(std::make_unique<db::Pool>(
      fmt::format("host=127.0.0.1 port={} user=x dbname=x sslmode=disable", silent_port), 1));
  auto start = std::chrono::steady_clock::now();
  auto r = silent.PingWithin(std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database did not answer in time");
  // The limit is 300 ms; the wider bound leaves room for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(2));
  close(fd);

  db::Database refused(std::make_unique<db::Pool>(
      fmt::format("host=127.0.0.1 port={} user=x dbname=x", testing::FreePort()), 1));
  start = std::chrono::steady_clock::now();
  // The limit here is 5 seconds but the bound below is 2, so passing means the ping returned on
  // the refusal rather than at its limit.
  EXPECT_FALSE(refused.PingWithin(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tamri
