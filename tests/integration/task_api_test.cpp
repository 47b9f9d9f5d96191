// Tasks through the running server on a real PostgreSQL, dispatched with the real Jenkins client
// to the fake Jenkins: the exact CI form, dispatch failures, one unfinished task per build under
// concurrency, the running-status guard, signing texts, the list, detail, trigger and delete
// routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "clients/ci/jenkins_client.h"
#include "core/config.h"
#include "core/util.h"
#include "db/db.h"
#include "fakes/ci/fake_jenkins.h"
#include "fakes/common/http_server.h"
#include "services/artifact/artifact_service.h"
#include "services/build/build_store.h"
#include "services/customconfig/customconfig_service.h"
#include "services/imagesign/imagesign_service.h"
#include "services/registry/registry_service.h"
#include "services/repo/repo_service.h"
#include "services/task/task_dispatch.h"
#include "services/task/task_service.h"
#include "services/task/task_store.h"
#include "support/api_harness.h"
#include "support/log_capture.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ApiHarness;
using testing::ApiResult;

constexpr const char* kMQSecret = "mq-Secret-Key-7f3e";
constexpr const char* kJobPath = "/job/container_build/buildWithParameters";

class TaskApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    unsetenv("JOB_NAME");
    sources_ = std::make_unique<fakes::HttpServer>(
        [](const fakes::HttpRequest&) { return fakes::HttpResponse::Text(200, "ok"); });
    ASSERT_TRUE(sources_->Start());
  }
  void TearDown() override {
    h_.reset();
    client_.reset();
    jenkins_.reset();
  }
  // The server with a CI client on the fake Jenkins (or none), the broker settings and one
  // registry whose test project is empty.
  void Start(bool with_ci = true, bool cosign = false) {
    jenkins_ = std::make_unique<fakes::FakeJenkins>();
    ASSERT_TRUE(jenkins_->Start());
    ci::ClientOptions o;
    o.retry_backoff = 10ms;
    o.forbidden_wait = 10ms;
    o.poll_interval = 20ms;
    auto c = ci::Client::NewClient(jenkins_->url(), "admin", "admin-password", "", o);
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
    ApiHarness::Options opts;
    opts.ci = with_ci ? client_.get() : nullptr;
    opts.before_start = [cosign] {
      Config& cfg = GetConfig();
      cfg.Http->Type = "legacy";
      cfg.MQ = MQConfig{"127.0.0.1:9876", "status", "data", "mq-access", kMQSecret, ""};
      cfg.Jenkins = JenkinsConfig{};
      cfg.Jenkins->CosignEnabled = cosign;
      cfg.Jenkins->CosignKeyName = "image-sign-key";
    };
    h_ = std::make_unique<ApiHarness>(opts);
    ASSERT_TRUE(registry::CreateRegistry(
        {0, "https://harbor.example.com:8443", "robot", "pw", "release", "", true}));
  }
  int64_t AddSource(const std::string& id, bool gpg, bool ssl,
                    const std::vector<std::string>& archs) {
    repo::Repo r;
    r.RepoID = id;
    r.RepoName = id + " packages";
    r.GPGCheck = gpg;
    r.GPGKey = gpg ? "https://keys.example.com/RPM-GPG-KEY-" + id : "";
    r.SSLVerify = ssl;
    for (const auto& a : archs) r.URLs.push_back({0, SourceURL(id, a), a, 0});
    auto added = repo::AddRepo(r);
    EXPECT_TRUE(added) << added.error().message();
    return r.ID;
  }
  std::string SourceURL(const std::string& id, const std::string& arch) {
    return sources_->base_url() + "/" + id + "/" + arch + "/";
  }
  int64_t AddBuild(int type, const std::string& name, std::vector<int64_t> repos = {},
                   std::vector<std::string> archs = {"x86_64", "aarch64"},
                   const std::string& tag = "1.0") {
    build::BuildDAO b;
    b.CreatorUUID = h_->admin_uuid;
    b.BuildType = type;
    b.BuildName = name;
    b.Architectures = std::move(archs);
    b.RpmRepoID = std::move(repos);
    b.ImageProject = "release";
    b.ImageRepo = name;
    b.ImageTag = tag;
    b.SyncLatest = type == build::kBuildTypeBase;
    b.BuildContent =
        type == build::kBuildTypeApp ? "FROM base:1\nRUN true\n" : "arch:\n    - x86_64\n";
    b.BaseBuildID = type == build::kBuildTypeApp ? 1 : 0;
    EXPECT_TRUE(build::StoreCreateBuild(*db::DB(), b));
    return b.ID;
  }
  ApiResult Create(int64_t build_id) {
    return h_->Post("/api/v1/task/create", {{"build_id", build_id}}, h_->admin_token);
  }
  std::string Q(const std::string& sql) { return h_->db().Query(sql); }
  std::string TaskOf(int64_t build_id) {
    return Q("SELECT uuid FROM task WHERE build_id = " + std::to_string(build_id) +
             " ORDER BY id DESC LIMIT 1");
  }
  // Waits until the fake Jenkins queued `n` runs or a task of the build failed dispatch.
  void WaitForRuns(size_t n) {
    for (int i = 0; i < 1000 && jenkins_->builds().size() < n; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(jenkins_->builds().size(), n);
  }
  // "status|message" of the task once it is no longer pending (or after the wait).
  std::string SettledStatus(const std::string& uuid) {
    std::string s;
    for (int i = 0; i < 1000; ++i) {
      s = Q("SELECT task_status || '|' || COALESCE(message, '') FROM task WHERE uuid = '" + uuid +
            "'");
      if (!s.starts_with("1|")) break;
      std::this_thread::sleep_for(10ms);
    }
    return s;
  }

  std::unique_ptr<fakes::HttpServer> sources_;
  std::unique_ptr<fakes::FakeJenkins> jenkins_;
  std::unique_ptr<ci::Client> client_;
  std::unique_ptr<ApiHarness> h_;
};

TEST_F(TaskApiTest, BaseBuildFormAsTheCIJobReceivesIt) {
  Start();
  int64_t s1 = AddSource("base", true, true, {"x86_64", "aarch64"});
  int64_t s2 = AddSource("epel", false, false, {"x86_64"});
  int64_t id = AddBuild(build::kBuildTypeBase, "os", {s1, s2});
  testing::LogCapture logs;
  ApiResult r = Create(id);
  ASSERT_EQ(r.raw, R"({"code":0,"data":null})");
  WaitForRuns(1);
  std::string uuid = TaskOf(id);
  auto run = jenkins_->builds()[0];
  EXPECT_EQ(run.job, "container_build");
  std::string repo_doc =
      "---\n"
      "amd64: |\n"
      "  [base]\n"
      "  name = base packages\n"
      "  baseurl = " +
      SourceURL("base", "x86_64") +
      "\n"
      "  gpgcheck = 1\n"
      "  gpgkey = https://keys.example.com/RPM-GPG-KEY-base\n"
      "  enabled = 1\n"
      "  sslverify = 1\n"
      "  priority= 1\n"
      "  \n"
      "  \n"
      "  [epel]\n"
      "  name = epel packages\n"
      "  baseurl = " +
      SourceURL("epel", "x86_64") +
      "\n"
      "  gpgcheck = 0\n"
      "  enabled = 1\n"
      "  sslverify = 0\n"
      "  priority= 2\n"
      "arm64: |\n"
      "  [base]\n"
      "  name = base packages\n"
      "  baseurl = " +
      SourceURL("base", "aarch64") +
      "\n"
      "  gpgcheck = 1\n"
      "  gpgkey = https://keys.example.com/RPM-GPG-KEY-base\n"
      "  enabled = 1\n"
      "  sslverify = 1\n"
      "  priority= 1\n";
  std::map<std::string, std::string> expected = {
      {"BUILD_TYPE", "baseimage"},
      {"REPOSITORY", "harbor.example.com:8443"},
      {"PROJECT_DEFAULT", "release"},
      {"PROJECT_TEST", "release"},
      {"IMAGE_NAME", "os"},
      {"IMAGE_TAG", "1.0"},
      {"SYNC_LATEST", "true"},
      {"ARCH_LIST", "amd64,arm64"},
      {"REGISTRY_AUTH_NAME", "tamri-registry-auth"},
      {"COSIGN_KEY_NAME", ""},
      {"TASK_ID", uuid},
      {"MQNameservers", "127.0.0.1:9876"},
      {"MQAccessKey", "mq-access"},
      {"MQSecretKey", kMQSecret},
      {"REG_SSL_VERIFY", "true"},
      {"BASE_ADD_LOGO", "false"},
      {"BUILD_CONFIG_CONTENT", "arch:\n    - x86_64\n"},
      {"BASE_RELEASE_INFO_CONTENT", ""},
      {"BASE_REPO_FILE_CONFIG", repo_doc},
  };
  EXPECT_EQ(run.params, expected);
  EXPECT_EQ(Q("SELECT task_status || ' ' || trigger_id FROM task WHERE uuid = '" + uuid + "'"),
            "1 " + h_->admin_uuid);
  EXPECT_EQ(Q("SELECT detail FROM audit_logs WHERE operation = 6"),
            "用户 admin 基于构建 os 触发 os:1.0 镜像构建");

  // With the custom information on, the logo flag and release text travel too.
  ASSERT_TRUE(customconfig::SetCustomConfig({true, true, "NAME=\"Tamri OS\"\n"}));
  Q("UPDATE task SET task_status = 4");
  ASSERT_EQ(Create(id).code(), 0);
  WaitForRuns(2);
  auto second = jenkins_->builds()[1].params;
  EXPECT_EQ(second["BASE_ADD_LOGO"], "true");
  EXPECT_EQ(second["BASE_RELEASE_INFO_CONTENT"], "NAME=\"Tamri OS\"\n");
  // The broker secret key never reaches a log line, at any level.
  std::string text = logs.text();
  EXPECT_NE(text.find("下发任务"), std::string::npos) << "debug lines were captured";
  EXPECT_EQ(text.find(kMQSecret), std::string::npos);
}

TEST_F(TaskApiTest, AppBuildFormHasNoBaseFieldsAndSignsWhenEnabled) {
  Start(true, /*cosign=*/true);
  setenv("JOB_NAME", "os-images", 1);
  int64_t id = AddBuild(build::kBuildTypeApp, "web", {}, {"aarch64"}, "2.0");
  ASSERT_EQ(Create(id).code(), 0);
  WaitForRuns(1);
  unsetenv("JOB_NAME");
  auto run = jenkins_->builds()[0];
  EXPECT_EQ(run.job, "os-images");
  std::map<std::string, std::string> expected = {
      {"BUILD_TYPE", "appimage"},
      {"REPOSITORY", "harbor.example.com:8443"},
      {"PROJECT_DEFAULT", "release"},
      {"PROJECT_TEST", "release"},
      {"IMAGE_NAME", "web"},
      {"IMAGE_TAG", "2.0"},
      {"SYNC_LATEST", "false"},
      {"ARCH_LIST", "arm64"},
      {"REGISTRY_AUTH_NAME", "tamri-registry-auth"},
      {"COSIGN_KEY_NAME", "image-sign-key"},
      {"TASK_ID", TaskOf(id)},
      {"MQNameservers", "127.0.0.1:9876"},
      {"MQAccessKey", "mq-access"},
      {"MQSecretKey", kMQSecret},
      {"REG_SSL_VERIFY", "true"},
      {"BUILD_CONFIG_CONTENT", "FROM base:1\nRUN true\n"},
  };
  EXPECT_EQ(run.params, expected);
}

TEST_F(TaskApiTest, SigningKeyNameFollowsPlatformAndSigningState) {
  Start();
  int64_t id = AddBuild(build::kBuildTypeApp, "signed");
  auto b = build::GetBuildByID(id);
  ASSERT_TRUE(b);
  Config& cfg = GetConfig();
  auto key = [&] {
    auto d = task::assembleTaskDispatchData(*b);
    EXPECT_TRUE(d) << d.error().message();
    return d ? d->CosignKeyName : "?";
  };
  EXPECT_EQ(key(), "");  // legacy, signing off
  cfg.Jenkins->CosignEnabled = true;
  EXPECT_EQ(key(), "image-sign-key");
  // Cloud: the uploaded key decides, not the switch.
  cfg.Http->Type = "cloud";
  EXPECT_EQ(key(), "");
  ASSERT_TRUE(imagesign::UploadSignature("-----BEGIN ENCRYPTED COSIGN PRIVATE KEY-----"));
  EXPECT_EQ(key(), "image-sign-key");
  cfg.Jenkins->CosignEnabled = false;
  EXPECT_EQ(key(), "image-sign-key");
  cfg.Http->Type = "legacy";
}

TEST_F(TaskApiTest, DispatchFailuresEndInError) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeJenkins&)> arrange;
    bool with_ci = true;
    const char* result;
  } cases[] = {
      {"404", [](fakes::FakeJenkins& j) { j.FailNext(404, 1, kJobPath); }, true,
       "5|下发任务失败，请检查内部网络连接"},
      {"502 three times", [](fakes::FakeJenkins& j) { j.FailNext(502, 3, kJobPath); }, true,
       "5|下发任务失败，请检查内部网络连接"},
      {"cancelled in the queue",
       [](fakes::FakeJenkins& j) { j.SetQueueMode(fakes::QueueMode::kCancel); }, true,
       "5|下发任务失败，请检查内部网络连接"},
      {"no CI client", [](fakes::FakeJenkins&) {}, false, "5|任务下发失败，请联系平台管理员"},
      // A run that starts after a few polls stays pending (the CI reports the rest).
      {"started", [](fakes::FakeJenkins& j) { j.SetQueueMode(fakes::QueueMode::kStart, 2); }, true,
       "1|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.with_ci);
    c.arrange(*jenkins_);
    int64_t id = AddBuild(build::kBuildTypeApp, "app");
    ASSERT_EQ(Create(id).code(), 0);
    std::string uuid = TaskOf(id);
    if (std::string(c.result) == "1|") {
      WaitForRuns(1);
      auto polls = [&] {
        int n = 0;
        for (const auto& call : jenkins_->calls())
          n += call.path.find("/queue/item/") != std::string::npos;
        return n;
      };
      for (int i = 0; i < 500 && polls() < 3; ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(Q("SELECT task_status || '|' || COALESCE(message, '') FROM task"), c.result);
    } else {
      EXPECT_EQ(SettledStatus(uuid), c.result);
      // No start time: the failure has an end time but no duration.
      EXPECT_EQ(Q("SELECT (end_time IS NOT NULL)::text || COALESCE(duration, '') FROM task"),
                "true");
    }
    TearDown();
  }
}

TEST_F(TaskApiTest, ConcurrentCreationLeavesOneUnfinishedTask) {
  Start();
  jenkins_->SetQueueMode(fakes::QueueMode::kWait);
  int64_t id = AddBuild(build::kBuildTypeApp, "race");
  std::vector<std::future<ApiResult>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return Create(id); }));
  int ok = 0;
  for (auto& c : calls) {
    ApiResult r = c.get();
    if (r.code() == 0) {
      ++ok;
    } else {
      EXPECT_EQ(r.code(), -4);
      EXPECT_EQ(r.error(), "存在同一构建其他正在进行中任务，请等待其完成");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Q("SELECT count(*) FROM task"), "1");
  // Once the task is finished a new one may start.
  Q("UPDATE task SET task_status = 3");
  EXPECT_EQ(Create(id).code(), 0);
  EXPECT_EQ(Q("SELECT count(*) FROM task WHERE task_status = 1"), "1");
}

TEST_F(TaskApiTest, CreationRefusals) {
  Start();
  int64_t arm = AddBuild(build::kBuildTypeApp, "armtag");
  Q("UPDATE builds SET architectures = '[\"x86_64\",\"arm64\"]' WHERE id = " + std::to_string(arm));
  int64_t tab = AddBuild(build::kBuildTypeApp, "tabtag", {}, {"x86_64"}, "1.0\tbeta");
  int64_t src = AddBuild(build::kBuildTypeBase, "nosource", {987654});
  struct Case {
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {R"({"build_id":"1"})", -1,
       "参数错误: json: cannot unmarshal string into Go struct field CreateTaskRequest.build_id of "
       "type int"},
      {R"({})", -1, "请求参数构建ID无效"},
      {R"({"build_id":-3})", -1, "请求参数构建ID无效"},
      {R"({"build_id":424242})", -4, "构建模版中存在无效的构建类型:unknown"},
      {json{{"build_id", arm}}.dump(), -4, "无效的架构列表"},
      {json{{"build_id", tab}}.dump(), -4, "镜像标签包含非法空白字符"},
      {json{{"build_id", src}}.dump(), -4, "构建模版配置软件源不可用，请重新创建构建模版"},
  };
  for (const auto& c : cases) {
    ApiResult r = h_->Call("POST", "/api/v1/task/create", c.body, h_->admin_token);
    EXPECT_EQ(r.code(), c.code) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  EXPECT_EQ(Q("SELECT count(*) FROM task"), "0");
  // Without any registry nothing can be assembled.
  Q("DELETE FROM registry");
  EXPECT_EQ(Create(arm).error(), "获取镜像仓库信息错误");
  // The triggering user must be known by UUID and name.
  EXPECT_EQ(task::CreateTask(tab, user::User{.UUID = h_->admin_uuid}).error().message(),
            "创建者信息缺失");
}

TEST_F(TaskApiTest, RunningUpdateNeverReopensAFinishedTask) {
  Start();
  int64_t id = AddBuild(build::kBuildTypeApp, "guard");
  task::TaskDAO finished{.UUID = GenerateUUID(),
                         .TaskStatus = task::kStatusFailure,
                         .TriggerID = h_->admin_uuid,
                         .BuildID = id,
                         .Message = "编译失败"};
  task::TaskDAO pending{.UUID = GenerateUUID(),
                        .TaskStatus = task::kStatusPending,
                        .TriggerID = h_->admin_uuid,
                        .BuildID = id};
  ASSERT_TRUE(task::StoreCreateTask(*db::DB(), finished));
  ASSERT_TRUE(task::StoreCreateTask(*db::DB(), pending));
  auto row = [&](const std::string& uuid) {
    return Q(
        "SELECT task_status || '|' || message || '|' || (start_time IS NOT NULL)::text || '|' || "
        "COALESCE(duration, '') || '|' || COALESCE(sign_success, '') FROM task WHERE uuid = '" +
        uuid + "'");
  };
  // A late "running" for a finished task is dropped (and logged).
  testing::LogCapture logs;
  ASSERT_TRUE(task::updateTaskStatus(finished.UUID, 2, "任务运行中", "", ""));
  EXPECT_EQ(row(finished.UUID), "4|编译失败|false||");
  EXPECT_NE(logs.text().find(finished.UUID), std::string::npos);

  ASSERT_TRUE(task::updateTaskStatus(pending.UUID, 2, "ignored", "", ""));
  EXPECT_EQ(row(pending.UUID), "2|任务运行中|true||镜像签名文件未上传");
  // A repeated "running" applies again (status 2 stays 2).
  ASSERT_TRUE(task::updateTaskStatus(pending.UUID, 2, "", "", ""));
  Q("UPDATE task SET start_time = now() - interval '65 seconds' WHERE uuid = '" + pending.UUID +
    "'");
  ASSERT_TRUE(task::updateTaskStatus(pending.UUID, 3, "ignored", "passed", "true"));
  EXPECT_EQ(row(pending.UUID), "3|任务已完成|true|1m5s|签名成功");
  EXPECT_EQ(Q("SELECT test_result FROM task WHERE uuid = '" + pending.UUID + "'"), "passed");

  struct Case {
    int status;
    std::string message, sign, expected;
  } cases[] = {
      {4, "单元测试失败", "false", "4|单元测试失败|签名失败"},
      {5, "", "maybe", "5|单元测试失败|未知状态"},  // an empty message keeps the old one
      {5, "任务超时", "", "5|任务超时|镜像签名文件未上传"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(task::updateTaskStatus(finished.UUID, c.status, c.message, "", c.sign));
    EXPECT_EQ(
        Q("SELECT task_status || '|' || message || '|' || sign_success FROM task WHERE uuid = '" +
          finished.UUID + "'"),
        c.expected);
  }
  EXPECT_EQ(task::updateTaskStatus(pending.UUID, 1, "", "", "").error().message(),
            "要求更新任务状态为初始等待状态，拒绝更新");
  EXPECT_EQ(task::updateTaskStatus(pending.UUID, 9, "", "", "").error().message(),
            "无效的任务状态: 9，无法更新");
  EXPECT_FALSE(task::updateTaskStatus(GenerateUUID(), 2, "", "", ""));
  // With signing on, a task without a signing outcome reads "not signed".
  GetConfig().Jenkins->CosignEnabled = true;
  ASSERT_TRUE(task::updateTaskStatus(finished.UUID, 5, "x", "", ""));
  EXPECT_EQ(Q("SELECT sign_success FROM task WHERE uuid = '" + finished.UUID + "'"),
            "未执行镜像签名");
}

TEST_F(TaskApiTest, ListDetailTriggersAndDeletion) {
  Start();
  int64_t a = AddBuild(build::kBuildTypeApp, "alpha", {}, {"x86_64"});
  int64_t b = AddBuild(build::kBuildTypeBase, "beta");
  std::string other = h_->CreateUser("bob", "bob-password-1", {});
  std::vector<std::string> uuids;
  for (int i = 0; i < 12; ++i) {
    task::TaskDAO t{.UUID = GenerateUUID(),
                    .TaskStatus = i % 2 ? task::kStatusSuccess : task::kStatusFailure,
                    .TriggerID = i < 10 ? h_->admin_uuid : other,
                    .BuildID = i < 11 ? a : 999};
    ASSERT_TRUE(task::StoreCreateTask(*db::DB(), t));
    uuids.push_back(t.UUID);
  }
  Q("UPDATE task SET created_at = '2024-03-05 10:00:00+08' WHERE uuid = '" + uuids[0] + "'");
  Q("UPDATE task SET start_time = '2024-03-05 10:00:00+08', end_time = '2024-03-05 10:02:05+08', "
    "duration = '2m5s' WHERE uuid = '" +
    uuids[11] + "'");
  (void)b;

  ApiResult all = h_->Get("/api/v1/task/list", h_->admin_token);
  ASSERT_EQ(all.code(), 0) << all.raw;
  EXPECT_EQ(all.body["data"]["total"], 12);
  EXPECT_EQ(all.body["data"]["page"], 0);
  EXPECT_EQ(all.body["data"]["page_size"], 0);
  ASSERT_EQ(all.body["data"]["data"].size(), 10u);
  json newest = all.body["data"]["data"][0];
  EXPECT_EQ(newest["task_id"], uuids[11]);
  EXPECT_EQ(newest["trigger_name"], "bob");
  EXPECT_EQ(newest["build_name"], "");  // build 999 does not exist
  EXPECT_EQ(newest["architectures"], nullptr);
  EXPECT_EQ(newest["start_time"].get<std::string>().size(), 19u);
  EXPECT_EQ(newest["duration"], "2m5s");
  json second = all.body["data"]["data"][1];
  EXPECT_EQ(second["build_name"], "alpha");
  EXPECT_EQ(second["architectures"], json::parse(R"(["x86_64"])"));
  EXPECT_EQ(second["start_time"], "");

  ApiResult page2 = h_->Get("/api/v1/task/list?page=2&page_size=5&task_status=3", h_->admin_token);
  EXPECT_EQ(page2.body["data"]["total"], 6);
  EXPECT_EQ(page2.body["data"]["page"], 2);
  EXPECT_EQ(page2.body["data"]["page_size"], 5);
  EXPECT_EQ(page2.body["data"]["data"].size(), 1u);
  EXPECT_EQ(h_->Get("/api/v1/task/list?build_id=" + std::to_string(a) + "&trigger_id=" + other,
                    h_->admin_token)
                .body["data"]["total"],
            1);
  EXPECT_EQ(h_->Get("/api/v1/task/list?end_time=2024-03-05%2010:00:00", h_->admin_token)
                .body["data"]["total"],
            1);
  EXPECT_EQ(h_->Get("/api/v1/task/list?start_time=2024-03-05%2010:00:01", h_->admin_token)
                .body["data"]["total"],
            11);
  ApiResult bad = h_->Get("/api/v1/task/list?start_time=2024-03-05", h_->admin_token);
  EXPECT_EQ(bad.code(), -1);
  EXPECT_TRUE(bad.error().starts_with("获取任务列表失败: 开始时间格式错误: ")) << bad.error();
  EXPECT_EQ(h_->Get("/api/v1/task/list?page=x", h_->admin_token).error(),
            "参数错误: strconv.ParseInt: parsing \"x\": invalid syntax");
  // A new task changes the total at once.
  task::TaskDAO extra{.UUID = GenerateUUID(), .TaskStatus = 3, .TriggerID = other, .BuildID = a};
  ASSERT_TRUE(task::StoreCreateTask(*db::DB(), extra));
  ASSERT_TRUE(task::DeleteTaskRow(extra.UUID));
  EXPECT_EQ(h_->Get("/api/v1/task/list", h_->admin_token).body["data"]["total"], 12);

  ApiResult triggers = h_->Get("/api/v1/task/trigger/list", h_->admin_token);
  std::vector<std::pair<std::string, std::string>> want = {{h_->admin_uuid, "admin"},
                                                           {other, "bob"}};
  std::sort(want.begin(), want.end());
  json expected = json::array();
  for (auto& [u, n] : want) expected.push_back({{"trigger_uuid", u}, {"trigger", n}});
  EXPECT_EQ(triggers.body["data"], json({{"data", expected}}));

  // Detail with the artifacts of the task.
  artifact::ArtifactDetailDAO d;
  d.Architecture = "x86_64";
  d.BuildLogUUID = "log";
  d.ImageManifestUUID = "man";
  ASSERT_TRUE(artifact::CreateArtifact(std::string(64, 'a'), uuids[1], std::string(64, 'f'), d));
  ASSERT_TRUE(artifact::CreateArtifactFile(std::string(64, 'a'), "bG9n", 2, GenerateUUID()));
  Q("UPDATE task SET sign_success = '签名成功', message = '任务已完成' WHERE uuid = '" + uuids[1] +
    "'");
  ApiResult detail = h_->Get("/api/v1/task/detail?uuid=" + uuids[1], h_->admin_token);
  EXPECT_EQ(detail.body["data"],
            json::parse(R"({"sign_success":"签名成功","test_result":"","task_status":3,)"
                        R"("task_message":"任务已完成","trigger":"admin","artifact_details":[)"
                        R"({"arch":"x86_64","build_log_uuid":"log","test_report_uuid":"",)"
                        R"("whole_rpm_list_uuid":"","image_manifest_uuid":"man",)"
                        R"("image_config_uuid":"","scan_report_uuid":""}]})"));
  EXPECT_EQ(h_->Get("/api/v1/task/detail?uuid=abc", h_->admin_token).error(),
            "需要填写有效的任务ID");
  ApiResult none = h_->Get("/api/v1/task/detail?uuid=" + GenerateUUID(), h_->admin_token);
  EXPECT_EQ(none.code(), -4);
  EXPECT_EQ(none.error(), "任务不存在");

  // Deletion: only finished tasks, with their artifacts and manifest lists.
  Q("INSERT INTO artifact_manifest (build_id, sha256, task_uuid) VALUES (" + std::to_string(a) +
    ", 'ml', '" + uuids[1] + "')");
  Q("UPDATE task SET task_status = 2 WHERE uuid = '" + uuids[2] + "'");
  auto del = [&](const json& body) {
    return h_->Post("/api/v1/task/delete", body, h_->admin_token);
  };
  EXPECT_EQ(del({{"uuid", uuids[2]}}).error(), "当前非完成状态，不允许删除！");
  EXPECT_EQ(del({{"uuid", GenerateUUID()}}).error(), "任务不存在");
  EXPECT_EQ(del({{"uuid", ""}}).error(), "无效的任务ID");
  EXPECT_EQ(del({{"uuid", 5}}).error(), "无效的请求参数");
  ASSERT_EQ(del({{"uuid", uuids[1]}}).code(), 0);
  EXPECT_EQ(Q("SELECT count(*) FROM task WHERE uuid = '" + uuids[1] + "'"), "0");
  EXPECT_EQ(Q("SELECT (SELECT count(*) FROM artifact) + (SELECT count(*) FROM artifact_detail) + "
              "(SELECT count(*) FROM artifact_files) + (SELECT count(*) FROM artifact_manifest)"),
            "0");
  EXPECT_EQ(Q("SELECT detail FROM audit_logs WHERE operation = 6"),
            "用户 admin 删除构建名称为 alpha 下的构建镜像任务记录，任务ID：" + uuids[1]);
  // Deleting needs the global build permission.
  std::string basic = h_->CreateRole("basic", 1);
  h_->CreateUser("carol", "carol-password-1", {basic});
  EXPECT_EQ(
      h_->Post("/api/v1/task/delete", {{"uuid", uuids[3]}}, h_->Login("carol", "carol-password-1"))
          .code(),
      -5);
}

TEST_F(TaskApiTest, EmptyTriggerList) {
  Start();
  EXPECT_EQ(h_->Get("/api/v1/task/trigger/list", h_->admin_token).raw,
            R"({"code":0,"data":{"data":[]}})");
  EXPECT_EQ(h_->Get("/api/v1/task/list", h_->admin_token).raw,
            R"({"code":0,"data":{"data":null,"total":0,"page":0,"page_size":0}})");
}

}  // namespace
}  // namespace tamri
