// The broker and the CI server going away under the running service process and coming back:
// the API keeps answering, the outage is logged, and work resumes without a restart (the
// consumer receives what is sent after the broker returns; a task created while CI is down ends
// with the dispatch failure, one created after it returns is dispatched).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "fakes/ci/fake_jenkins.h"
#include "fakes/common/http_server.h"
#include "fakes/mq/fake_rocketmq.h"
#include "services/template/template_file.h"
#include "support/service_process.h"
#include "support/test_support.h"
#include "support/yum_fixture.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Eventually;
using testing::ServiceProcess;
using testing::TestDatabase;

// The template is uploaded under this uuid and the build request names it again, so both have to
// use the same value.
constexpr const char* kBaseTemplate = "0b000000-0000-4000-8000-0000000000d1";
// Has to equal the consumer group the service joins with, or WaitForPullers would wait for pullers
// that do not appear.
constexpr const char* kGroup = "tamri_data_sconsumer_tamri";

// Each test gets its own database and service process. The peers are stopped and started through
// svc_, and task state is read straight from the database, so a check does not depend on the API
// it is testing.
class PeerOutageFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    db_ = std::make_unique<TestDatabase>();
    svc_ = std::make_unique<ServiceProcess>(db_->config());
    ASSERT_TRUE(svc_->Start()) << svc_->process().output();
    ASSERT_FALSE(svc_->Token().empty()) << svc_->process().output();
  }
  void TearDown() override {
    // TearDown also runs when SetUp ended early, and svc_ is then still null. Otherwise the
    // process has to exit with 0 even though a peer went away and came back during its life.
    if (!svc_) return;
    svc_->process().Signal(SIGTERM);
    EXPECT_EQ(svc_->process().Wait(), 0) << svc_->process().output();
  }

  // Answers of routes that need neither peer, while a peer is away.
  void ExpectApiAnswers() {
    // The call may take 10 seconds but has to finish within 2, so a slow answer is reported as
    // slow and not as a timeout. A failed ASSERT leaves this helper and not the test, which is why
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    for (const char* route : {"/platform/info", "/role/list", "/repo/list"}) {
      const auto sent = std::chrono::steady_clock::now();
      auto r = svc_->Call("GET", route, "", "", 10s);
      ASSERT_TRUE(r.has_value()) << route << ": " << r.error().message();
      EXPECT_EQ((*r)["code"], 0) << route << ": " << r->dump();
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << route;
    }
  }
  // Values come back as text, so statuses are compared with strings such as "5". The column name
  // goes into the SQL as it is; pass a literal.
  std::string TaskField(const std::string& uuid, const std::string& column) {
    return db_->Query(fmt::format("SELECT {} FROM task WHERE uuid = '{}'", column, uuid));
  }
  // Creates a task of the build; its uuid.
  std::string CreateTask(int64_t build_id) {
    // The uuid is read from the newest row of the build and not from the answer. If the create
    // failed, that row would be an older task of the same build, so a test that creates two has to
    // compare them.
    auto r = svc_->Post("/task/create", {{"build_id", build_id}});
    EXPECT_TRUE(r && (*r)["code"] == 0) << (r ? r->dump() : r.error().message());
    return db_->Query(fmt::format(
        "SELECT uuid FROM task WHERE build_id = {} ORDER BY id DESC LIMIT 1", build_id));
  }
  // A base build ready for tasks: its template, a registry, a synced source with one package.
  int64_t CreateBuild(const std::string& repo_url) {
    // The order matters: the build names the template and the source, and the package id exists
    // once the source is synced. A failed step is recorded but does not stop the helper; a missing
    // row makes std::stoll throw on the empty text.
    data_template::TemplateEntry e;
    e.UUID = kBaseTemplate;
    e.Type = 1;
    e.Name = "minimal";
    e.Version = "1.0";
    e.Content = "name: minimal\npackages:\n  - bash\n";
    // The same boundary has to appear in the body and in the content type, or the upload cannot be
    // split into parts.
    const std::string boundary = "----tamri-peer";
    auto up = svc_->Call(
        "POST", "/templates/upload",
        testing::MultipartFileBody(boundary, "t.bin",
                                   data_template::EncodeTemplateFile("v1.0-20250301", {e})),
        "multipart/form-data; boundary=" + boundary);
    EXPECT_TRUE(up && (*up)["code"] == 0) << (up ? up->dump() : up.error().message());
    auto reg = svc_->Post("/registry/create", {{"url", "https://harbor.example.com"},
                                               {"username", "robot"},
                                               {"password", "harbor-pw"},
                                               {"publish_project", "release"},
                                               {"test_project", "staging"},
                                               {"ssl_verify", false}});
    EXPECT_TRUE(reg && (*reg)["code"] == 0) << (reg ? reg->dump() : reg.error().message());
    auto added = svc_->Post("/repo/add", {{"repoid", "os"},
                                          {"reponame", "OS"},
                                          {"urls", {{{"url", repo_url}, {"arch", "x86_64"}}}}});
    EXPECT_TRUE(added && (*added)["code"] == 0)
        << (added ? added->dump() : added.error().message());
    int64_t source = std::stoll(db_->Query("SELECT id FROM repos WHERE repo_id = 'os'"));
    auto synced = svc_->Post("/repo/sync", {{"id", source}});
    EXPECT_TRUE(synced && (*synced)["code"] == 0) << (synced ? synced->dump() : "");
    // Relies on the sync having stored its packages by the time the request is answered.
    int64_t bash = std::stoll(db_->Query("SELECT id FROM packages WHERE name = 'bash'"));
    auto base = svc_->Post("/build/create-baseimage", {{"build_name", "os"},
                                                       {"image_project", "release"},
                                                       {"image_repo", "os"},
                                                       {"image_tag", "24.03"},
                                                       {"architectures", {"x86_64"}},
                                                       {"template_uuid", kBaseTemplate},
                                                       {"rpm_repo_id", {source}},
                                                       {"package_list", {"bash"}},
                                                       {"package_list_ids", {bash}},
                                                       {"timezone", "Asia/Shanghai"}});
    EXPECT_TRUE(base && (*base)["code"] == 0) << (base ? base->dump() : base.error().message());
    // Returns 0 when the build was refused, which the test rejects before it goes on.
    return base && (*base)["code"] == 0 ? (*base)["data"]["id"].get<int64_t>() : 0;
  }

  // Members are destroyed in reverse order, so the service goes before the database it uses.
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(PeerOutageFaultTest, CiServerAwayThenBack) {
  // Declared before the server, whose handler holds a reference to it. The handler answers the
  // bare /repo/ address with a plain page and leaves the files below it to the fixture.
  testing::YumRepo repo({{"bash"}}, "gz");
  fakes::HttpServer server([&](const fakes::HttpRequest& req) {
    if (req.path == "/repo/") return fakes::HttpResponse::Text(200, "index");
    return repo.Serve(req, "/repo");
  });
  ASSERT_TRUE(server.Start());
  // The build is made while the CI server is still up, so the outage touches nothing but the task.
  const int64_t build = CreateBuild(server.base_url() + "/repo/");
  ASSERT_GT(build, 0);

  fakes::FakeJenkins& ci = svc_->jenkins();
  // Kept before the stop because the service goes on using the port it was configured with, and
  // the fake has to return there.
  const int ci_port = ci.port();
  ci.Stop();
  ASSERT_NO_FATAL_FAILURE(ExpectApiAnswers());
  // The create is expected to succeed with the CI server down: the dispatch runs apart from the
  // request, and its failure shows up later in the task row.
  const std::string lost = CreateTask(build);
  // Three attempts with growing pauses, then the task ends with the dispatch failure.
  ASSERT_TRUE(Eventually([&] { return TaskField(lost, "task_status") == "5"; }, 30s))
      << TaskField(lost, "task_status") << "\n"
      << svc_->process().output();
  EXPECT_EQ(TaskField(lost, "message"), "下发任务失败，请检查内部网络连接");
  EXPECT_NE(svc_->process().output().find(fmt::format("下发任务 {} 失败: ", lost)),
            std::string::npos)
      << svc_->process().output();
  ASSERT_NO_FATAL_FAILURE(ExpectApiAnswers());

  // Back on the same address as a new instance: the crumbs issued before mean nothing now.
  ASSERT_TRUE(ci.Start(ci_port));
  // The next dispatch therefore has to obtain a new crumb; one kept from before the outage would
  // not do.
  ci.RotateCrumbs();
  const std::string sent = CreateTask(build);
  ASSERT_NE(sent, lost);
  auto queued = [&] {
    // A run may lack the parameter, and at() would throw, so contains() comes first.
    for (const auto& b : ci.builds())
      if (b.params.contains("TASK_ID") && b.params.at("TASK_ID") == sent) return true;
    return false;
  };
  ASSERT_TRUE(Eventually(queued, 30s)) << svc_->process().output();
  // The task that ended in failure must not be sent again once the CI server is back.
  for (const auto& b : ci.builds())
    EXPECT_NE(b.params.count("TASK_ID") ? b.params.at("TASK_ID") : "", lost);
  // The run starts at the first poll of its queue item; the task is not failed meanwhile.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& call : ci.calls())
          if (call.path.starts_with("/queue/item/") && call.status == 200) return true;
        return false;
      },
      20s))
      << svc_->process().output();
  // Gives a wrongly reported failure time to reach the row. Status 1 is the pending state the task
  // was created with.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(TaskField(sent, "task_status"), "1") << TaskField(sent, "message");
}

TEST_F(PeerOutageFaultTest, BrokerAwayThenBack) {
  // A task waiting for its CI run's reports.
  const std::string task = "7a000000-0000-4000-8000-000000000001";
  // The row is written directly, without a build or a CI run, because the test needs just a task
  // that a status message can name.
  db_->Query(fmt::format(
      "INSERT INTO task (uuid, created_at, updated_at, task_status, trigger_id, build_id) "
      "VALUES ('{}', now(), now(), 1, 'someone', 1)",
      task));
  testing::FakeRocketMQ& broker = svc_->broker();
  // All four queues have to be pulled before the outage, since a failure line is expected from
  // each of them.
  ASSERT_TRUE(broker.WaitForPullers(kGroup, "status", 4, 60s)) << svc_->process().output();
  // Remembers where the output stands, so that the searches and printouts below leave out the
  // start-up lines.
  const size_t before = svc_->process().output().size();

  broker.Stop();
  // Leaves time for the running pulls to fail and be logged.
  std::this_thread::sleep_for(3s);
  ASSERT_NO_FATAL_FAILURE(ExpectApiAnswers());
  const std::string outage = svc_->process().output().substr(before);
  for (int q = 0; q < 4; ++q)
    EXPECT_NE(
        outage.find(fmt::format("pull of queue status@broker-a#{} failed, retrying every ", q)),
        std::string::npos)
        << "the outage is not logged:\n"
        << outage;

  ASSERT_TRUE(broker.Start().has_value());
  // The consumer finds the broker again by itself (route refresh, heartbeat, rebalance, locks).
  ASSERT_TRUE(broker.WaitForPullers(kGroup, "status", 4, 90s))
      << svc_->process().output().substr(before);
  // Sent through queue 2, whose recovery line is checked below. Its status 2 has to arrive in the
  // task row as "2".
  broker.Publish("status", 2, json{{"task_id", task}, {"status", 2}}.dump());
  ASSERT_TRUE(Eventually([&] { return TaskField(task, "task_status") == "2"; }, 20s))
      << svc_->process().output().substr(before);
  EXPECT_EQ(TaskField(task, "message"), "任务运行中");
  EXPECT_TRUE(svc_->process().WaitFor("pull of queue status@broker-a#2 recovered", 10s))
      << svc_->process().output().substr(before);
  ASSERT_NO_FATAL_FAILURE(ExpectApiAnswers());
}

}  // namespace
}  // namespace tamri
