// The task service's processing of the CI job's reports on a real PostgreSQL, with the images
// read from a real registry: status and data messages through the broker subscription (an
// in-process subscriber, and the real consumer on the fake broker), completion with artifacts
// and the manifest list, the failure texts, follow-up (webhook events, automatic builds,
// pending rebuilds), full queues and the time-out check with a set clock.
#include "services/task/task_pipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "clients/mq/consumer.h"
#include "clients/registry/client.h"
#include "clients/registry/digest.h"
#include "core/config.h"
#include "core/strings.h"
#include "core/util.h"
#include "db/db.h"
#include "fakes/mq/fake_rocketmq.h"
#include "fakes/registry/fake_harbor.h"
#include "services/build/build_store.h"
#include "services/manifest_list/manifest_list_store.h"
#include "services/registry/registry_service.h"
#include "services/task/task_service.h"
#include "support/api_harness.h"
#include "support/log_capture.h"
#include "support/registry_fixture.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ApiHarness;

// Starts every run at once, as Jenkins does when its queue is empty.
class InstantTrigger : public ci::BuildTrigger {
 public:
  Result<ci::BuildInfo> TriggerBuild(std::stop_token, const std::string&,
                                     const std::map<std::string, std::string>& params) override {
    std::lock_guard lock(mu_);
    runs_.push_back(params.at("TASK_ID"));
    return ci::BuildInfo{static_cast<int64_t>(runs_.size()), 1, "", "", true};
  }
  size_t runs() {
    std::lock_guard lock(mu_);
    return runs_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> runs_;
};

// The broker subscription in-process: a delivery is one call of the topic's callback.
class LocalSubscriber : public mq::Subscriber {
 public:
  Result<void> Subscribe(const std::string& topic, mq::Callback cb) override {
    std::lock_guard lock(mu_);
    callbacks_[topic] = std::move(cb);
    return {};
  }
  mq::ConsumeResult Deliver(const std::string& topic, const std::string& body) {
    mq::Callback cb;
    {
      std::lock_guard lock(mu_);
      cb = callbacks_.at(topic);
    }
    mq::Message m;
    m.msg_id = "MSG" + std::to_string(++n_);
    m.topic = topic;
    m.body = body;
    return cb({m});
  }

 private:
  std::mutex mu_;
  std::map<std::string, mq::Callback> callbacks_;
  std::atomic<int> n_{0};
};

class SetClock : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return std::chrono::system_clock::now() + offset_;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    offset_ += d;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::seconds offset_{0};
};

// The webhook event queue as the task service sees it.
class Events {
 public:
  task::PushEventFunc Sink() {
    return [this](task::WebhookEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  std::vector<task::WebhookEvent> For(const std::string& task_id) {
    std::lock_guard lock(mu_);
    std::vector<task::WebhookEvent> out;
    for (const auto& e : events_)
      if (e.ID == task_id) out.push_back(e);
    return out;
  }
  std::optional<task::WebhookEvent> WaitFor(const std::string& task_id) {
    std::unique_lock lock(mu_);
    for (int i = 0; i < 100; ++i) {
      for (const auto& e : events_)
        if (e.ID == task_id) return e;
      cv_.wait_for(lock, 100ms);
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<task::WebhookEvent> events_;
};

std::string Hex(const std::string& digest) {
  return digest.starts_with("sha256:") ? digest.substr(7) : digest;
}

// One built architecture image in the registry, with the files the CI job sends for it.
struct BuiltArch {
  std::string arch;  // "amd64" / "arm64"
  testing::TestImage image;
  std::string sha() const { return Hex(image.digest); }
};

class TaskPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    registry_ = std::make_unique<testing::RegistryFixture>();
    ApiHarness::Options opts;
    opts.ci = &trigger_;
    opts.before_start = [] {
      Config& cfg = GetConfig();
      cfg.Http->Type = "legacy";
      cfg.MQ = MQConfig{"127.0.0.1:9876", "status", "data", "mq-access", "mq-secret-5e1d", ""};
      cfg.Jenkins = JenkinsConfig{};
    };
    h_ = std::make_unique<ApiHarness>(opts);
    std::string url = registry_->url();
    if (HarborInFront()) {
      // Harbor in front of the registry: image reads pass through it, its API holds the
      // artifacts that retention deletes.
      harbor_ = std::make_unique<fakes::FakeHarbor>(fakes::FakeHarborOptions{
          .user = registry_->user(),
          .password = registry_->password(),
          .upstream = url,
          .tls_cert = testing::SharedTestCA().server_cert,
          .tls_key = testing::SharedTestCA().server_key});
      ASSERT_TRUE(harbor_->Start());
      url = harbor_->url();
    }
    ASSERT_TRUE(registry::CreateRegistry(
        {0, url, registry_->user(), registry_->password(), "release", "", true}));
  }
  virtual bool HarborInFront() const { return false; }
  void TearDown() override {
    if (service_) (void)service_->Stop();
    service_.reset();
    h_.reset();
  }

  // The task service under test, launched on the subscriber.
  void Launch(task::PipelineOptions o = FastOptions(), mq::Subscriber* sub = nullptr) {
    task::TaskServiceDeps deps;
    deps.messages = sub ? sub : &sub_;
    deps.registry_clients = registry_client::NewClientFactory();
    deps.push_event = events_.Sink();
    deps.pipeline = std::make_shared<task::PipelineOptions>(o);
    service_ = std::make_unique<task::TaskService>(&trigger_, &clock_, deps);
    ASSERT_TRUE(service_->Init());
    ASSERT_TRUE(service_->Launch());
  }
  // No full pass of the archive worker on its own: completion must come from the wake-ups, and
  // tests run the pass themselves.
  static task::PipelineOptions FastOptions() {
    task::PipelineOptions o;
    o.archive_interval = 1h;
    o.timeout_interval = 1h;
    return o;
  }

  int64_t AddBuild(int type, const std::string& name, bool sync_latest = true,
                   bool auto_build = false, int64_t base = 0) {
    build::BuildDAO b;
    b.CreatorUUID = h_->admin_uuid;
    b.BuildType = type;
    b.BuildName = name;
    b.Architectures = {"x86_64", "aarch64"};
    b.ImageProject = "release";
    b.ImageRepo = name;
    b.ImageTag = "1.0";
    b.SyncLatest = sync_latest;
    b.BuildContent = "FROM base:1\nRUN true\n";
    b.BaseBuildID = base;
    b.EnableAutoBuild = auto_build;
    EXPECT_TRUE(build::StoreCreateBuild(*db::DB(), b));
    return b.ID;
  }
  // A task row as dispatch leaves it once the CI job runs.
  std::string AddTask(int64_t build_id, int status = 2) {
    std::string id = GenerateUUID();
    Q(fmt::format(
        "INSERT INTO task (created_at, updated_at, uuid, task_status, trigger_id, build_id, "
        "start_time, message) VALUES (now(), now(), '{}', {}, '{}', {}, now(), '任务运行中')",
        id, status, h_->admin_uuid, build_id));
    return id;
  }
  // Two architecture images pushed by digest, and their index under the build's tag.
  std::pair<std::vector<BuiltArch>, std::string> PushImages(const std::string& repo) {
    std::vector<BuiltArch> archs;
    for (const char* a : {"amd64", "arm64"}) {
      BuiltArch b{a, testing::TestImage::Make(false, 2, 1024, a)};
      b.image.Push(*registry_, "release/" + repo);
      archs.push_back(std::move(b));
    }
    auto idx =
        testing::TestIndex::Make(false, {{&archs[0].image, "amd64"}, {&archs[1].image, "arm64"}});
    registry_->PushManifest("release/" + repo, "1.0", idx.media_type, idx.body);
    return {std::move(archs), Hex(idx.digest)};
  }

  mq::ConsumeResult Status(const std::string& task_id, int status, const std::string& manifest,
                           const std::vector<std::pair<std::string, std::string>>& details,
                           const std::string& files, const std::string& message = "") {
    json d = json::array();
    for (const auto& [arch, sha] : details)
      d.push_back({{"arch", arch}, {"sha256", sha}, {"files", files}});
    json body = {{"task_id", task_id},
                 {"status", status},
                 {"message", message},
                 {"data", {{"manifest_sha256", manifest}, {"details", d}}},
                 {"sign_success", "true"}};
    return sub_.Deliver("status", body.dump());
  }
  mq::ConsumeResult Running(const std::string& task_id) {
    return sub_.Deliver("status", json{{"task_id", task_id}, {"status", 2}}.dump());
  }
  mq::ConsumeResult Data(const std::string& task_id, const std::string& sha, int type,
                         const std::string& content = "") {
    std::string text = content.empty() ? fmt::format("file {} of {}", type, sha) : content;
    return sub_.Deliver("data", json{{"task_id", task_id},
                                     {"arch", "amd64"},
                                     {"data_b64", Base64Encode(text)},
                                     {"data_type", type},
                                     {"sha256", sha}}
                                    .dump());
  }

  std::string Q(const std::string& sql) { return h_->db().Query(sql); }
  std::string StatusOf(const std::string& task_id) {
    return Q("SELECT task_status || '|' || COALESCE(message, '') FROM task WHERE uuid = '" +
             task_id + "'");
  }
  // The task's "status|message" once it is final (or after 10 s).
  std::string FinalStatus(const std::string& task_id) {
    std::string s;
    for (int i = 0; i < 1000; ++i) {
      s = StatusOf(task_id);
      if (s[0] >= '3') return s;
      std::this_thread::sleep_for(10ms);
    }
    return s;
  }
  // Waits until the processing workers have taken and handled what was delivered.
  void Settle() { std::this_thread::sleep_for(300ms); }
  int64_t FileCount(const std::string& sha, int type) {
    return std::stoll(Q(fmt::format(
        "SELECT count(*) FROM artifact_files WHERE sha256 = '{}' AND type = {}", sha, type)));
  }

  InstantTrigger trigger_;
  LocalSubscriber sub_;
  SetClock clock_;
  Events events_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::unique_ptr<fakes::FakeHarbor> harbor_;
  std::unique_ptr<ApiHarness> h_;
  std::unique_ptr<task::TaskService> service_;
};

TEST_F(TaskPipelineTest, RunningFilesAndSuccessRecordTheImage) {
  Launch();
  int64_t build = AddBuild(build::kBuildTypeApp, "app-road");
  std::string task = AddTask(build, 1);
  auto [archs, index] = PushImages("app-road");

  EXPECT_EQ(Running(task), mq::ConsumeResult::Success);
  Settle();
  EXPECT_EQ(StatusOf(task), "2|任务运行中");

  for (const auto& a : archs)
    for (int type : {2, 4, 5}) ASSERT_EQ(Data(task, a.sha(), type), mq::ConsumeResult::Success);
  // A file of a type already stored is ignored when it comes again. (Deliveries handed over
  // together may be stored in any order by the data workers: the repeat comes once the first
  // files are stored.)
  Settle();
  for (const auto& a : archs)
    ASSERT_EQ(Data(task, a.sha(), 2, "second build log"), mq::ConsumeResult::Success);
  Settle();
  ASSERT_EQ(
      Status(task, 3, index, {{"amd64", archs[0].sha()}, {"arm64", archs[1].sha()}}, "2, 4,5"),
      mq::ConsumeResult::Success);
  EXPECT_EQ(FinalStatus(task), "3|任务已完成");
  EXPECT_EQ(Q("SELECT sign_success FROM task WHERE uuid = '" + task + "'"), "签名成功");

  for (const auto& a : archs) {
    EXPECT_EQ(FileCount(a.sha(), 2), 1);
    EXPECT_EQ(Q("SELECT content FROM artifact_files WHERE type = 2 AND sha256 = '" + a.sha() + "'"),
              Base64Encode("file 2 of " + a.sha()));
    // The artifact row, its detail with the layers in manifest order, and the manifest and
    // configuration files equal to the registry's bytes.
    EXPECT_EQ(Q("SELECT task_uuid || '|' || parent_sha256 FROM artifact WHERE sha256 = '" +
                a.sha() + "'"),
              task + "|" + index);
    std::string detail = "(SELECT detail_id FROM artifact WHERE sha256 = '" + a.sha() + "')";
    EXPECT_EQ(Q("SELECT architecture FROM artifact_detail WHERE id = " + detail),
              a.arch == "amd64" ? "x86_64" : "aarch64");
    json layers = json::parse(Q("SELECT layer_ids FROM artifact_detail WHERE id = " + detail));
    json manifest = json::parse(a.image.manifest);
    ASSERT_EQ(layers.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(layers[i], manifest["layers"][i]["digest"]);
    EXPECT_EQ(Q("SELECT f.content FROM artifact_files f JOIN artifact_detail d ON "
                "f.uuid = d.image_manifest_uuid WHERE d.id = " +
                detail),
              Base64Encode(a.image.manifest));
    EXPECT_EQ(Q("SELECT f.content FROM artifact_files f JOIN artifact_detail d ON "
                "f.uuid = d.image_config_uuid WHERE d.id = " +
                detail),
              Base64Encode(a.image.config));
    EXPECT_EQ(Q("SELECT (build_log_uuid <> '') AND (whole_rpm_list_uuid <> '') AND "
                "(test_report_uuid <> '') AND scan_report_uuid = '' FROM artifact_detail "
                "WHERE id = " +
                detail),
              "t");
  }
  EXPECT_EQ(Q("SELECT build_id || '|' || tags || '|' || image_project_repo || '|' || "
              "parent_sha256 FROM artifact_manifest WHERE task_uuid = '" +
              task + "'"),
            std::to_string(build) + "|1.0,latest|release/app-road|");

  auto event = events_.WaitFor(task);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Type, "task.success");
  const auto& p = event->Payload;
  EXPECT_EQ(p.BuildName, "app-road");
  EXPECT_EQ(p.BuildCreator, "admin");
  EXPECT_EQ(p.ImageTrigger, "admin");
  EXPECT_EQ(p.SupportArches, (std::vector<std::string>{"x86_64", "aarch64"}));
  EXPECT_EQ(p.TaskStatus, 3);
  EXPECT_EQ(p.ImagePullUrl, registry_->host() + "/release/app-road:1.0");
  EXPECT_EQ(p.ImageRepoDigest, registry_->host() + "/release/app-road@sha256:" + index);

  // A late "running" and a repeated final message change nothing.
  EXPECT_EQ(Running(task), mq::ConsumeResult::Success);
  EXPECT_EQ(Status(task, 3, index, {{"amd64", archs[0].sha()}}, "2"), mq::ConsumeResult::Success);
  Settle();
  service_->pipeline().SweepNow();
  Settle();
  EXPECT_EQ(StatusOf(task), "3|任务已完成");
  EXPECT_EQ(events_.For(task).size(), 1u);
  EXPECT_EQ(service_->pipeline().archiveWaitMap().size(), 0u);
}

TEST_F(TaskPipelineTest, FinalMessageWaitsUntilEveryAnnouncedTypeIsStored) {
  Launch();
  int64_t build = AddBuild(build::kBuildTypeApp, "app-wait", false);
  std::string task = AddTask(build);
  auto [archs, index] = PushImages("app-wait");
  const std::string a = archs[0].sha(), b = archs[1].sha();

  // Final message first, files afterwards; a second type 2 does not stand in for type 5.
  ASSERT_EQ(Status(task, 3, index, {{"amd64", a}, {"arm64", b}}, "2,5"),
            mq::ConsumeResult::Success);
  for (auto [sha, type] : {std::pair{a, 2}, {a, 5}, {b, 2}}) Data(task, sha, type);
  Data(task, b, 2, "again");
  Settle();
  service_->pipeline().SweepNow();
  Settle();
  EXPECT_EQ(StatusOf(task), "2|任务运行中");
  EXPECT_TRUE(service_->pipeline().archiveWaitMap().Contains(task));

  // A second final message while the first waits is dropped.
  Status(task, 4, "", {{"amd64", a}}, "2", "should not win");
  Data(task, b, 5);
  EXPECT_EQ(FinalStatus(task), "3|任务已完成");
  EXPECT_EQ(Q("SELECT tags FROM artifact_manifest WHERE task_uuid = '" + task + "'"), "1.0");
}

TEST_F(TaskPipelineTest, FailureTexts) {
  Launch();
  struct Case {
    const char* name;
    int status;
    bool with_manifest;
    bool push_images;
    const char* message;
    std::string want;
    const char* event;
    int artifacts;
    // The second image's configuration blob is gone from the registry's storage.
    bool drop_config = false;
    // The registry is stopped before the messages arrive (the last case).
    bool stop_registry = false;
  };
  const Case cases[] = {
      {"no-manifest", 3, false, true, "",
       "5|任务接收状态成功，但无Manifest清单信息，变更状态为错误", "task.error", 2},
      {"missing-images", 3, true, false, "",
       "5|任务接收状态成功，查询镜像仓库Layer层数据失败，变更状态为错误", "task.error", 2},
      {"missing-config", 3, true, true, "",
       "5|任务接收状态成功，查询镜像仓库镜像元数据失败，变更状态为错误", "task.error", 2, true},
      {"ci-failure", 4, false, false, "编译失败", "4|编译失败", "task.failure", 2},
      {"ci-error-no-text", 5, false, false, "", "5|任务运行中", "task.error", 2},
      {"registry-down", 3, true, true, "",
       "5|镜像构建成功，但因连接镜像仓库失败导致部分字段缺失，变更状态为错误", "task.error", 2,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t build = AddBuild(build::kBuildTypeApp, c.name);
    std::string task = AddTask(build);
    std::string a = HexEncode(GenerateUUID()).substr(0, 64),
                b = HexEncode(GenerateUUID()).substr(0, 64);
    std::string index = HexEncode(GenerateUUID()).substr(0, 64);
    if (c.push_images) {
      auto [archs, idx] = PushImages(c.name);
      a = archs[0].sha();
      b = archs[1].sha();
      index = idx;
      if (c.drop_config)
        std::filesystem::remove(
            registry_->BlobPath(registry_client::Sha256Digest(archs[1].image.config)));
    }
    if (c.stop_registry) registry_.reset();
    for (const auto& sha : {a, b}) Data(task, sha, 2);
    Status(task, c.status, c.with_manifest ? index : "", {{"amd64", a}, {"arm64", b}}, "2",
           c.message);
    EXPECT_EQ(FinalStatus(task), c.want);
    EXPECT_EQ(Q("SELECT count(*) FROM artifact WHERE task_uuid = '" + task + "'"),
              std::to_string(c.artifacts));
    EXPECT_EQ(Q("SELECT count(*) FROM artifact_manifest WHERE task_uuid = '" + task + "'"), "0");
    auto event = events_.WaitFor(task);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Type, c.event);
    EXPECT_EQ(event->Payload.ImagePullUrl, "");
    EXPECT_EQ(event->Payload.ImageRepoDigest, "");
  }
}

TEST_F(TaskPipelineTest, IdenticalRebuildCompletesAtOnce) {
  Launch();
  int64_t build = AddBuild(build::kBuildTypeApp, "app-same");
  auto [archs, index] = PushImages("app-same");
  std::vector<std::pair<std::string, std::string>> details = {{"amd64", archs[0].sha()},
                                                              {"arm64", archs[1].sha()}};
  std::string first = AddTask(build);
  for (const auto& a : archs) Data(first, a.sha(), 2);
  Status(first, 3, index, details, "2");
  ASSERT_EQ(FinalStatus(first), "3|任务已完成");

  // The same digests again: their files (manifest and configuration included) are stored
  // already, so the message is complete as soon as it arrives. The index is recorded already,
  // which ends the task as a processing failure, not as a time-out an hour later.
  std::string second = AddTask(build);
  Status(second, 3, index, details, "2");
  EXPECT_EQ(FinalStatus(second), "5|任务接收状态为3，但处理失败，变更状态为错误");
}

TEST_F(TaskPipelineTest, MalformedMessagesAreDropped) {
  Launch();
  int64_t build = AddBuild(build::kBuildTypeApp, "app-bad");
  std::string task = AddTask(build);
  testing::LogCapture logs;
  sub_.Deliver("status", "{not json");
  sub_.Deliver("status", json{{"task_id", ""}, {"status", 2}}.dump());
  sub_.Deliver("status", json{{"task_id", task}, {"status", 1}}.dump());
  sub_.Deliver("status", json{{"task_id", task}, {"status", 9}}.dump());
  sub_.Deliver("status", json{{"task_id", task}, {"status", 3}, {"data", json::object()}}.dump());
  Data(task, "abc", 0);
  Data(task, "abc", 8);
  sub_.Deliver("data", json{{"task_id", task}, {"data_type", 2}, {"sha256", "abc"}}.dump());
  Settle();
  std::string text = logs.text();
  for (const char* want :
       {"消息体解析失败，MsgID:MSG", "状态消息中 task_id 为空", "不应收到pending任务状态，丢弃消息",
        "收到未知任务状态:9", "但消息中details字段为空，丢弃消息", "无效的文件类型: 0",
        "无效的文件类型: 8", "收到无效的数据消息:任务ID:"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  EXPECT_EQ(Q("SELECT count(*) FROM artifact_files WHERE sha256 = 'abc'"), "0");
  EXPECT_EQ(StatusOf(task), "2|任务运行中");
  EXPECT_EQ(service_->pipeline().archiveWaitMap().size(), 0u);
}

TEST_F(TaskPipelineTest, AutoBuildAndPendingRebuild) {
  Launch();
  int64_t base = AddBuild(build::kBuildTypeBase, "base-os");
  int64_t idle = AddBuild(build::kBuildTypeApp, "app-idle", true, true, base);
  int64_t busy = AddBuild(build::kBuildTypeApp, "app-busy", true, true, base);
  int64_t manual = AddBuild(build::kBuildTypeApp, "app-manual", true, false, base);
  std::string busy_task = AddTask(busy);
  std::string base_task = AddTask(base);
  auto [archs, index] = PushImages("base-os");
  for (const auto& a : archs) Data(base_task, a.sha(), 2);
  Status(base_task, 3, index, {{"amd64", archs[0].sha()}, {"arm64", archs[1].sha()}}, "2");
  ASSERT_EQ(FinalStatus(base_task), "3|任务已完成");

  auto tasks_of = [&](int64_t b) {
    return Q("SELECT count(*) FROM task WHERE build_id = " + std::to_string(b));
  };
  for (int i = 0; i < 500 && tasks_of(idle) != "1"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tasks_of(idle), "1");
  EXPECT_EQ(Q("SELECT trigger_id FROM task WHERE build_id = " + std::to_string(idle)),
            h_->admin_uuid);
  EXPECT_EQ(tasks_of(busy), "1");
  EXPECT_EQ(tasks_of(manual), "0");
  EXPECT_EQ(Q("SELECT need_rebuild FROM builds WHERE id = " + std::to_string(busy)), "t");

  // The busy build's running task ends (any final status): a new task starts, the flag clears.
  Data(busy_task, "feed", 2);
  Status(busy_task, 4, "", {{"amd64", "feed"}}, "2", "测试失败");
  ASSERT_EQ(FinalStatus(busy_task), "4|测试失败");
  for (int i = 0; i < 500 && tasks_of(busy) != "2"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tasks_of(busy), "2");
  EXPECT_EQ(Q("SELECT need_rebuild FROM builds WHERE id = " + std::to_string(busy)), "f");
}

class TaskPipelineHarborTest : public TaskPipelineTest {
 protected:
  bool HarborInFront() const override { return true; }
};

TEST_F(TaskPipelineHarborTest, SuccessDeletesTheOldestImagesBeyondTheRetainCount) {
  Launch();
  build::BuildDAO b;
  b.CreatorUUID = h_->admin_uuid;
  b.BuildType = build::kBuildTypeApp;
  b.BuildName = "app-keep";
  b.Architectures = {"x86_64", "aarch64"};
  b.ImageProject = "release";
  b.ImageRepo = "app-keep";
  b.ImageTag = "1.0";
  b.BuildContent = "FROM base:1\nRUN true\n";
  b.EnableAutoDelete = true;
  b.RetainCount = 2;
  ASSERT_TRUE(build::StoreCreateBuild(*db::DB(), b));
  // Three earlier images of the build, oldest first, in the registry and known to Harbor.
  std::vector<std::string> old;
  for (int i = 0; i < 3; ++i) {
    std::string sha = PushImages("app-keep").second;
    manifest_list::ManifestListDAO row{.BuildID = b.ID,
                                       .Sha256 = sha,
                                       .TaskUUID = "old-" + std::to_string(i),
                                       .ImageProjectRepo = "release/app-keep",
                                       .CreatedAt = std::chrono::system_clock::now() -
                                                    std::chrono::hours(24 * (3 - i))};
    ASSERT_TRUE(manifest_list::StoreInsertManifestList(*db::DB(), row));
    harbor_->AddArtifact("release", "app-keep", "sha256:" + sha);
    old.push_back(sha);
  }

  std::string task = AddTask(b.ID);
  auto [archs, index] = PushImages("app-keep");
  for (const auto& a : archs) Data(task, a.sha(), 2);
  Status(task, 3, index, {{"amd64", archs[0].sha()}, {"arm64", archs[1].sha()}}, "2");
  ASSERT_EQ(FinalStatus(task), "3|任务已完成");

  // The new image and the newest earlier one stay; the two oldest go from Harbor and the table.
  auto kept = [&] {
    return Q("SELECT string_agg(task_uuid, ',' ORDER BY created_at) FROM artifact_manifest "
             "WHERE build_id = " +
             std::to_string(b.ID));
  };
  std::string want = "old-2," + task;
  for (int i = 0; i < 500 && kept() != want; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(kept(), want);
  EXPECT_FALSE(harbor_->HasArtifact("release", "app-keep", "sha256:" + old[0]));
  EXPECT_FALSE(harbor_->HasArtifact("release", "app-keep", "sha256:" + old[1]));
  EXPECT_TRUE(harbor_->HasArtifact("release", "app-keep", "sha256:" + old[2]));
}

TEST_F(TaskPipelineTest, TimeoutCheckEndsIdleTasksInBatches) {
  Launch();
  int64_t build = AddBuild(build::kBuildTypeApp, "app-idle-ci");
  // 150 running tasks and one parked final message still missing a file.
  Q(fmt::format(
      "INSERT INTO task (created_at, updated_at, uuid, task_status, trigger_id, build_id, "
      "start_time) SELECT now(), now(), gen_random_uuid(), 2, '{}', {}, now() FROM "
      "generate_series(1, 150)",
      h_->admin_uuid, build));
  std::string parked = AddTask(build);
  Data(parked, "cafe", 2);
  Status(parked, 4, "", {{"amd64", "cafe"}}, "2,4");
  Settle();
  ASSERT_TRUE(service_->pipeline().archiveWaitMap().Contains(parked));

  // Nothing is an hour old yet.
  ASSERT_TRUE(service_->pipeline().CheckTimeoutsNow());
  Settle();
  EXPECT_EQ(Q("SELECT count(*) FROM task WHERE task_status = 2"), "151");

  clock_.Advance(std::chrono::hours(1) + std::chrono::minutes(1));
  for (int i = 0; i < 100 && !service_->pipeline().CheckTimeoutsNow(); ++i)
    std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 2000 && Q("SELECT count(*) FROM task WHERE task_status = 2") != "0"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Q("SELECT count(*) FROM task WHERE task_status = 5 AND message = '任务超时'"), "151");
  for (int i = 0; i < 500 && events_.For(parked).empty(); ++i) std::this_thread::sleep_for(10ms);
  auto ev = events_.For(parked);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "task.error");
  EXPECT_EQ(ev[0].Payload.TaskMessage, "任务超时");

  // The archive pass hands the parked message over: its artifacts are recorded, the status and
  // the event stay those of the time-out.
  service_->pipeline().SweepNow();
  for (int i = 0; i < 500 && service_->pipeline().archiveWaitMap().size() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Q("SELECT count(*) FROM artifact WHERE task_uuid = '" + parked + "'"), "1");
  EXPECT_EQ(StatusOf(parked), "5|任务超时");
  EXPECT_EQ(events_.For(parked).size(), 1u);

  // A final message after the time-out is dropped.
  Status(parked, 3, "beef", {{"amd64", "cafe"}}, "2");
  Settle();
  EXPECT_EQ(service_->pipeline().archiveWaitMap().size(), 0u);
}

TEST_F(TaskPipelineTest, TimeoutMonitorRunsOnItsInterval) {
  auto o = FastOptions();
  o.timeout_interval = 100ms;
  Launch(o);
  std::string task = AddTask(AddBuild(build::kBuildTypeApp, "app-monitor"));
  clock_.Advance(std::chrono::hours(2));
  EXPECT_EQ(FinalStatus(task), "5|任务超时");
}

TEST_F(TaskPipelineTest, FullQueueAsksForRedeliveryAndStopRefusesDeliveries) {
  auto o = FastOptions();
  o.status_workers = 0;  // nothing takes messages off the queue
  o.status_capacity = 3;
  Launch(o);
  std::string task = AddTask(AddBuild(build::kBuildTypeApp, "app-full"));
  testing::LogCapture logs;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Running(task), mq::ConsumeResult::Success);
  EXPECT_EQ(Running(task), mq::ConsumeResult::SuspendCurrentQueueAMoment);
  EXPECT_NE(logs.text().find("状态消息管道已满"), std::string::npos);
  ASSERT_TRUE(service_->Stop());
  EXPECT_EQ(Running(task), mq::ConsumeResult::SuspendCurrentQueueAMoment);
  EXPECT_EQ(Data(task, "abc", 2), mq::ConsumeResult::SuspendCurrentQueueAMoment);
}

// The real consumer on the fake broker, with queues far smaller than the broker's batches: every
// message still arrives, through redelivery instead of loss.
TEST_F(TaskPipelineTest, NothingIsLostThroughTheBrokerWhenQueuesFill) {
  testing::FakeRocketMQ broker;
  ASSERT_TRUE(broker.Start());
  mq::ConsumerOptions co;
  co.name_servers = broker.nameserver_addr();
  co.group = "pipeline-test";
  co.suspend_queue_delay = 20ms;
  co.rebalance_interval = 200ms;
  auto consumer = mq::PushConsumer::Create(co);
  ASSERT_TRUE(consumer);
  ASSERT_TRUE((*consumer)->Start());
  auto o = FastOptions();
  o.status_capacity = 2;
  o.data_capacity = 2;
  o.status_workers = 1;
  o.data_workers = 1;
  Launch(o, consumer->get());
  ASSERT_TRUE(broker.WaitForPullers("pipeline-test", "status", 4, 20s));
  ASSERT_TRUE(broker.WaitForPullers("pipeline-test", "data", 4, 20s));

  int64_t build = AddBuild(build::kBuildTypeApp, "app-broker");
  std::vector<std::string> tasks;
  for (int i = 0; i < 40; ++i) tasks.push_back(AddTask(build, 1));
  testing::LogCapture logs;
  for (int i = 0; i < 40; ++i) {
    broker.Publish("status", i % 4, json{{"task_id", tasks[i]}, {"status", 2}}.dump());
    broker.Publish("data", i % 4,
                   json{{"task_id", tasks[i]},
                        {"data_b64", Base64Encode("log")},
                        {"data_type", 2},
                        {"sha256", fmt::format("{:064x}", i)}}
                       .dump());
  }
  auto count = [&](const std::string& sql) { return std::stoi(Q(sql)); };
  for (int i = 0; i < 1500; ++i) {
    if (count("SELECT count(*) FROM task WHERE task_status = 2") == 40 &&
        count("SELECT count(*) FROM artifact_files") == 40)
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count("SELECT count(*) FROM task WHERE task_status = 2"), 40);
  EXPECT_EQ(count("SELECT count(*) FROM artifact_files"), 40);
  EXPECT_NE(logs.text().find("管道已满"), std::string::npos);
  (void)service_->Stop();
  (*consumer)->Shutdown();
}

}  // namespace
}  // namespace tamri
