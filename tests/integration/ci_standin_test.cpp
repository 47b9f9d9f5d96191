// The CI stand-in on its own: a run started through the project's Jenkins client builds real
// images that land in a real docker-registry, and its messages reach the fake broker with the
// digests the registry holds; the scripted failures change exactly what they name.
#include "fakes/ci/ci_standin.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <set>

#include "clients/ci/jenkins_client.h"
#include "clients/mq/consumer.h"
#include "clients/registry/digest.h"
#include "core/strings.h"
#include "fakes/mq/fake_rocketmq.h"
#include "support/registry_fixture.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kJenkinsPassword = "standin-jenkins-pw";

// Collects the bodies a consumer group receives.
class Inbox {
 public:
  // The returned callback captures this, so the inbox must outlive the consumer that holds it.
  // Each batch is stored under the lock before the notify, so a waiter in Of sees all of it.
  mq::Callback callback() {
    return [this](const std::vector<mq::Message>& batch) {
      std::lock_guard lock(mu_);
      for (const auto& m : batch) bodies_.push_back(json::parse(m.body));
      cv_.notify_all();
      return mq::ConsumeResult::Success;
    };
  }
  // The messages of the task, once `n` of them are there (waits at most 20 s).
  std::vector<json> Of(const std::string& task_id, size_t n) {
    std::unique_lock lock(mu_);
    std::vector<json> out;
    // The predicate rebuilds the list from scratch on every wake-up, so nothing is counted twice.
    // On a timeout the shorter list is returned without an error, which is why callers check its
    // size; more than n can come back too.
    cv_.wait_for(lock, 20s, [&] {
      out.clear();
      for (const auto& b : bodies_)
        if (b.value("task_id", "") == task_id) out.push_back(b);
      return out.size() >= n;
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never emptied: a later Of for the same task returns the earlier messages
  // again, so expected counts are cumulative.
  std::vector<json> bodies_;
};

class CiStandInTest : public ::testing::Test {
 protected:
  // The order matters: the broker and registry must exist before their addresses and credentials
  // are passed on, and both topics must be listened to before a test triggers a run, or its first
  // messages could be missed.
  void SetUp() override {
    broker_ = std::make_unique<testing::FakeRocketMQ>(
        testing::FakeRocketMQOptions{.access_key = "ci-ak", .secret_key = "ci-sk"});
    ASSERT_TRUE(broker_->Start().has_value());
    registry_ = std::make_unique<testing::RegistryFixture>();
    standin_ = std::make_unique<fakes::CiStandIn>(
        fakes::CiStandInOptions{.jenkins = {.user = "admin", .password = kJenkinsPassword},
                                .registry_user = registry_->user(),
                                .registry_password = registry_->password()});
    ASSERT_TRUE(standin_->Start());

    mq::ConsumerOptions o;
    o.name_servers = broker_->nameserver_addr();
    o.group = "standin_test";
    o.access_key = "ci-ak";
    o.secret_key = "ci-sk";
    o.pull_interval = 10ms;
    o.suspend_timeout = 2s;
    o.retry_delay = 100ms;
    o.request_timeout = 2s;
    auto consumer = mq::PushConsumer::Create(o);
    ASSERT_TRUE(consumer);
    consumer_ = std::move(*consumer);
    ASSERT_TRUE(consumer_->Start());
    ASSERT_TRUE(consumer_->Subscribe("status", status_.callback()));
    ASSERT_TRUE(consumer_->Subscribe("data", data_.callback()));
    // A new group reads what arrives after it listens.
    ASSERT_TRUE(broker_->WaitForPullers("standin_test", "status", 4, 20s));
    ASSERT_TRUE(broker_->WaitForPullers("standin_test", "data", 4, 20s));

    ci::ClientOptions co;
    co.poll_interval = 20ms;
    auto client =
        ci::Client::NewClient(standin_->url(), "admin", kJenkinsPassword, "", co);
    ASSERT_TRUE(client) << client.error().message();
    ci_ = std::move(*client);
  }
  void TearDown() override {
    // SetUp can stop at a failed assertion before the consumer exists, and TearDown still runs
    // then. The shutdown has to happen here because the inboxes are declared after consumer_ and
    // so are destroyed before it, while its callbacks point into them.
    if (consumer_) consumer_->Shutdown();
  }

  // The form of one run. The task id ties the messages to the run, and the project "library" with
  // the image name "demo/os" gives the repository library/demo/os that the tests fetch from.
  std::map<std::string, std::string> Params(const std::string& task_id, const std::string& tag) {
    return {{"BUILD_TYPE", "baseimage"},
            {"REPOSITORY", registry_->host()},
            {"PROJECT_DEFAULT", "library"},
            {"PROJECT_TEST", "library-test"},
            {"IMAGE_NAME", "demo/os"},
            {"IMAGE_TAG", tag},
            {"SYNC_LATEST", "true"},
            {"ARCH_LIST", "amd64,arm64"},
            {"REGISTRY_AUTH_NAME", "tamri-registry-auth"},
            {"COSIGN_KEY_NAME", ""},
            {"TASK_ID", task_id},
            {"MQNameservers", broker_->nameserver_addr()},
            {"MQAccessKey", "ci-ak"},
            {"MQSecretKey", "ci-sk"},
            {"REG_SSL_VERIFY", "true"},
            {"BASE_ADD_LOGO", "false"},
            {"BUILD_CONFIG_CONTENT", "packages:\n  - bash\n  - vim-enhanced\n"},
            {"BASE_RELEASE_INFO_CONTENT", "NAME=demo\n"},
            {"BASE_REPO_FILE_CONFIG", "---\namd64: |\n  [base]\n  baseurl = http://x/\n"}};
  }

  // Needs a task id not used before in the test, since both the run and its messages are looked up
  // by it. Failures are recorded without ending the test, and an empty CiRun is returned when no
  // run is found.
  fakes::CiRun Trigger(const std::string& task_id, const std::string& tag) {
    auto started = ci_->TriggerBuild({}, "container_build", Params(task_id, tag));
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    auto run = standin_->WaitForRun(task_id);
    EXPECT_TRUE(run.has_value());
    return run.value_or(fakes::CiRun{});
  }

  fakes::RegistryTarget Target() const {
    return {registry_->host(), registry_->user(), registry_->password()};
  }

  std::unique_ptr<testing::FakeRocketMQ> broker_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::unique_ptr<fakes::CiStandIn> standin_;
  std::unique_ptr<mq::PushConsumer> consumer_;
  std::unique_ptr<ci::Client> ci_;
  Inbox status_, data_;
};

TEST_F(CiStandInTest, RunPushesRealImagesAndReportsTheirDigests) {
  const std::string task = "3f0b8a52-7c1e-4d2a-9b64-1a2b3c4d5e6f";
  fakes::CiRun run = Trigger(task, "1.0");
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.repository, "library/demo/os");

  // The manifest list under the tag and "latest", and each image by its digest.
  auto list = fakes::FetchManifest(Target(), "library/demo/os", "1.0");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->second, "application/vnd.docker.distribution.manifest.list.v2+json");
  // The run reports bare hex, so the prefix is added before comparing with the digest of the bytes
  // the registry served.
  EXPECT_EQ(registry_client::Sha256Digest(list->first), "sha256:" + run.manifest_sha256);
  auto latest = fakes::FetchManifest(Target(), "library/demo/os", "latest");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->first, list->first);
  json index = json::parse(list->first);
  ASSERT_EQ(index["manifests"].size(), 2u);
  std::map<std::string, std::string> by_arch;
  for (const auto& m : index["manifests"]) {
    std::string digest = m["digest"];
    // Kept as hex without "sha256:", the form used by both run.arch_sha256 and the messages
    // checked below.
    by_arch[m["platform"]["architecture"].get<std::string>()] =
        std::string(registry_client::DigestHex(digest));
    auto image = fakes::FetchManifest(Target(), "library/demo/os", digest);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(registry_client::Sha256Digest(image->first), digest);
    // The layer holds the rendered files of the form.
    json manifest = json::parse(image->first);
    // A layer is a gzipped tar, and tar stores file contents verbatim, so a plain substring search
    // works without unpacking it.
    std::string layer = testing::Gunzip(
        testing::ReadFile(registry_->BlobPath(manifest["layers"][0]["digest"].get<std::string>())));
    EXPECT_NE(layer.find("  - vim-enhanced\n"), std::string::npos);
    EXPECT_NE(layer.find("NAME=demo\n"), std::string::npos);
    json config = json::parse(
        testing::ReadFile(registry_->BlobPath(manifest["config"]["digest"].get<std::string>())));
    EXPECT_EQ(config["architecture"], m["platform"]["architecture"]);
  }
  EXPECT_EQ(by_arch, run.arch_sha256);
  // Two list entries could still share one architecture; this makes sure the map holds two
  // different ones.
  ASSERT_EQ(by_arch.size(), 2u);

  // "running", then the final status naming those digests.
  auto statuses = status_.Of(task, 2);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0]["status"], 2);
  const json& last = statuses[1];
  EXPECT_EQ(last["status"], 3);
  EXPECT_EQ(last["message"], "");
  EXPECT_EQ(last["sign_success"], "false");
  EXPECT_FALSE(last.contains("test_result"));
  EXPECT_EQ(last["data"]["manifest_sha256"], run.manifest_sha256);
  ASSERT_EQ(last["data"]["details"].size(), 2u);
  for (const auto& d : last["data"]["details"]) {
    EXPECT_EQ(d["sha256"], by_arch.at(d["arch"]));
    // Five types for each of two architectures is where the ten data messages below come from.
    EXPECT_EQ(d["files"], "1,2,3,4,5");
  }
  // One data message per announced type and architecture, filed under the image digest.
  auto files = data_.Of(task, 10);
  ASSERT_EQ(files.size(), 10u);
  std::set<std::pair<std::string, int>> seen;
  for (const auto& f : files) {
    EXPECT_EQ(f["sha256"], by_arch.at(f["arch"]));
    seen.insert({f["sha256"].get<std::string>(), f["data_type"].get<int>()});
    std::string content;
    ASSERT_TRUE(Base64Decode(f["data_b64"].get<std::string>(), &content));
    EXPECT_FALSE(content.empty());
    if (f["data_type"] == 4) EXPECT_NE(content.find("vim-enhanced."), std::string::npos);
  }
  // Ten distinct pairs out of ten messages: 2 digests times 5 types, with no pair repeated or left
  // out.
  EXPECT_EQ(seen.size(), 10u);

  // Another run of the same form gets its own images; a reproducible one repeats its digests.
  fakes::CiRun second = Trigger("6a1d0e33-2b7f-4c9e-8d15-0f1e2d3c4b5a", "1.0");
  EXPECT_NE(second.manifest_sha256, run.manifest_sha256);
  // Set before each of the two runs being compared; their task ids differ, so equal digests show
  // that the id does not reach the image.
  standin_->ScriptNext({.reproducible = true});
  fakes::CiRun a = Trigger("7b2e1f44-3c8a-4dae-9e26-1f2e3d4c5b6a", "1.1");
  standin_->ScriptNext({.reproducible = true});
  fakes::CiRun b = Trigger("8c3f2a55-4d9b-4ebf-8f37-2a3f4e5d6c7b", "1.1");
  EXPECT_EQ(a.manifest_sha256, b.manifest_sha256);
  EXPECT_EQ(a.arch_sha256, b.arch_sha256);
}

TEST_F(CiStandInTest, ScriptedFailures) {
  struct Case {
    const char* name;
    fakes::CiScript script;
    int final_status;
    std::string final_text;
    bool manifest_digest;  // the final message names the manifest list
    bool in_registry;
    // Types sent times two architectures, doubled for duplicates: 5 x 2 = 10, 1 x 2 = 2, 5 x 2 x 2
    // = 20.
    size_t data_messages;
  };
  // The position in this table decides the task id, and the checks after the loop name the first
  // and fifth cases by id, so insert or reorder with care.
  std::vector<Case> cases = {
      {"failure", {.final_status = 4}, 4, "build failed", true, true, 10},
      {"error with text",
       {.final_status = 5, .final_message = "out of disk"},
       5,
       "out of disk",
       true,
       true,
       10},
      {"no manifest digest", {.omit_manifest_digest = true}, 3, "", false, true, 10},
      {"images absent", {.push_images = false}, 3, "", true, false, 10},
      {"missing files",
       {.announced_types = {2, 4}, .sent_types = std::vector<int>{2}},
       3,
       "",
       true,
       true,
       2},
      {"duplicates, final first",
       {.final_before_files = true, .duplicate_data = true, .test_result = "passed"},
       3,
       "",
       true,
       true,
       20},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero-padded to twelve digits to keep the UUID shape: the first case ends in 000000000001.
    std::string task = fmt::format("9d4a3b66-5e0c-4f10-8a48-{:012d}", ++n);
    // A tag per case, so that the "images absent" lookup cannot find an image pushed by an earlier
    // case.
    std::string tag = fmt::format("f{}", n);
    standin_->ScriptNext(c.script);
    fakes::CiRun run = Trigger(task, tag);
    ASSERT_EQ(run.error, "");
    auto statuses = status_.Of(task, 2);
    ASSERT_EQ(statuses.size(), 2u);
    // Picks the final message by its status, not its position, so either arrival order passes.
    const json& last = statuses[0]["status"] == 2 ? statuses[1] : statuses[0];
    EXPECT_EQ(last["status"], c.final_status);
    EXPECT_EQ(last["message"], c.final_text);
    // An omitted digest is expected as a present but empty field.
    EXPECT_EQ(last["data"]["manifest_sha256"], c.manifest_digest ? run.manifest_sha256 : "");
    EXPECT_EQ(last["data"]["details"].size(), 2u);
    // The details list the announced types even when fewer are sent: "missing files" announces 2,4
    // and delivers only type 2.
    for (const auto& d : last["data"]["details"])
      EXPECT_EQ(d["files"], fmt::format("{}", fmt::join(c.script.announced_types, ",")));
    if (c.script.test_result) EXPECT_EQ(last["test_result"], *c.script.test_result);
    EXPECT_EQ(fakes::FetchManifest(Target(), "library/demo/os", tag).has_value(), c.in_registry);
    // Returns as soon as the count is reached, so surplus messages arriving later go unnoticed
    // here.
    EXPECT_EQ(data_.Of(task, c.data_messages).size(), c.data_messages);
  }
  // Nothing more arrives for the short run.
  std::this_thread::sleep_for(300ms);
  // Zero makes the wait return at once with everything received so far; the id belongs to "missing
  // files", one type for two architectures.
  EXPECT_EQ(data_.Of("9d4a3b66-5e0c-4f10-8a48-000000000005", 0).size(), 2u);

  // A message of one's own through the broker of a run: a late "running".
  std::string task = "9d4a3b66-5e0c-4f10-8a48-000000000001";
  ASSERT_TRUE(standin_->SendStatus(fakes::CiStandIn::StatusMessage(task, 2, "running")));
  // The two messages from the first case are still in the inbox, so the late one makes three.
  EXPECT_EQ(status_.Of(task, 3).size(), 3u);
}

}  // namespace
}  // namespace tamri
