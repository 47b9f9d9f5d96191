// A build task from start to finish through the running binary: the CI stand-in builds real
// images into a real registry and reports through the broker, the service records the artifacts
// and the manifest list, and the webhook receiver gets the signed event of the endpoints
// subscribed to it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "clients/httpclient/http_client.h"
#include "clients/registry/digest.h"
#include "core/strings.h"
#include "fakes/ci/ci_standin.h"
#include "fakes/common/http_server.h"
#include "fakes/mq/fake_rocketmq.h"
#include "services/template/template_file.h"
#include "support/process.h"
#include "support/service_process.h"
#include "support/registry_fixture.h"
#include "support/test_support.h"

namespace tamri {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kBaseTemplate = "0b000000-0000-4000-8000-0000000000f1";
constexpr const char* kJenkinsPassword = "road-jenkins-pw";
constexpr const char* kMQAccess = "road-access";
constexpr const char* kMQSecret = "road-mq-secret-77c2";
constexpr const char* kHookToken = "road-signing-token";

std::string HmacHex(const std::string& key, const std::string& data) {
  // HMAC fills only the first `len` bytes, 32 for SHA-256, so the string is cut to `len` and the
  // result has 64 hex digits.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return HexEncode(std::string(reinterpret_cast<char*>(out), len));
}

// Records every request it gets and answers 200.
class Receiver {
 public:
  // The handler captures `this` and runs Record for each request, so a Receiver has to stay at one
  // address while its server runs.
  Receiver() : server_([this](const fakes::HttpRequest& r) { return Record(r); }) {}
  bool Start() { return server_.Start(); }
  std::string url(const std::string& path) const { return server_.base_url() + path; }
  // Returns copies in order of arrival, taken under the lock, so a test can inspect them while
  // more requests come in.
  std::vector<fakes::HttpRequest> On(const std::string& path) {
    std::lock_guard lock(mu_);
    std::vector<fakes::HttpRequest> out;
    for (const auto& r : got_)
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Waits until at least `n` requests in total have reached the path, counting those that came
  // before the call. It returns false if the limit passes first. More than `n` also satisfies it,
  // so an exact count needs a separate check.
  bool WaitFor(const std::string& path, size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t c = 0;
      for (const auto& r : got_) c += r.path == path;
      return c >= n;
    });
  }

 private:
  fakes::HttpResponse Record(const fakes::HttpRequest& r) {
    std::lock_guard lock(mu_);
    // The request is stored before the answer is returned, so a sender that has seen the 200 is
    // already on record.
    got_.push_back(r);
    cv_.notify_all();
    return fakes::HttpResponse::Text(200, "ok");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<fakes::HttpRequest> got_;
  // Declared last so that it is built after the mutex, condition variable and list its handler
  // uses, and destroyed before them.
  fakes::HttpServer server_;
};

class TaskRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    db_ = std::make_unique<testing::TestDatabase>();
    registry_ = std::make_unique<testing::RegistryFixture>();
    broker_ = std::make_unique<testing::FakeRocketMQ>(
        testing::FakeRocketMQOptions{.access_key = kMQAccess, .secret_key = kMQSecret});
    ASSERT_TRUE(broker_->Start().has_value());
    standin_ = std::make_unique<fakes::CiStandIn>(
        fakes::CiStandInOptions{.jenkins = {.user = "admin", .password = kJenkinsPassword},
                                .registry_user = registry_->user(),
                                .registry_password = registry_->password(),
                                .project = "release"});
    ASSERT_TRUE(standin_->Start());
    ASSERT_TRUE(receiver_.Start());

    // The port is chosen here because it has to be in the configuration before the process starts,
    // and Call needs the same one.
    port_ = testing::FreePort();
    const DBConfig& db = db_->config();
    // Written only after the dependencies are up, since their addresses go into it.
    testing::WriteFile(
        dir_.File("config.toml"),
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
[jenkins]
url = "{}"
username = "admin"
password = "{}"
[rocketmq]
nameservers = "{}"
statusTopic = "status"
dataTopic = "data"
accessKey = "{}"
secretKey = "{}"
)",
                    port_, db.Host, db.Port, db.User, db.DBName, standin_->url(), kJenkinsPassword,
                    broker_->nameserver_addr(), kMQAccess, kMQSecret));
    // The admin password is the one LogIn uses. SSL_CERT_FILE makes OpenSSL trust the test CA,
    // which matters because the registry is created with `ssl_verify` on.
    tamri_ = std::make_unique<testing::Process>(
        std::vector<std::string>{TAMRI_BINARY, "-c", dir_.path()},
        std::map<std::string, std::string>{{"TAMRI_INIT_ADMIN_PASSWORD", "road-admin-pw"},
                                           {"SSL_CERT_FILE", testing::SharedTestCA().ca_cert}});
    ASSERT_TRUE(tamri_->WaitFor("launching all services")) << tamri_->output();
    // The CI reports only reach a consumer group that is already pulling.
    ASSERT_TRUE(broker_->WaitForPullers("tamri_data_sconsumer_tamri", "status", 4, 30s))
        << tamri_->output();
    ASSERT_TRUE(broker_->WaitForPullers("tamri_data_sconsumer_tamri", "data", 4, 30s));
    // A failed ASSERT inside a helper leaves only that helper, so the wrapper is needed to end
    // SetUp as well. The login comes first because later calls send its token.
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_NO_FATAL_FAILURE(CreateBaseBuild());
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and then there may be no process to signal.
    if (tamri_) {
      tamri_->Signal(SIGTERM);
      // Waiting for the exit checks for a clean shutdown on SIGTERM and also means the output is
      // complete before it is searched. The dependencies are still up at this point.
      EXPECT_EQ(tamri_->Wait(), 0) << tamri_->output();
      // The secrets the service handled on the way appear nowhere in its output.
      for (const std::string& secret : {std::string(kMQSecret), std::string(kJenkinsPassword),
                                        std::string(kHookToken), registry_->password()})
        EXPECT_EQ(tamri_->output().find(secret), std::string::npos) << secret;
    }
  }

  // Sends one API request and returns the parsed answer. A transport failure gives a null value,
  // on which `["code"]` is null too, so the caller's check against 0 fails. A body that is not
  // JSON gives a discarded value instead of a parse exception.
  json Call(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& content_type = "application/json") {
    httpclient::Request req;
    req.method = method;
    req.url = fmt::format("http://127.0.0.1:{}/api/v1{}", port_, path);
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", content_type);
    // Before the login `token_` is empty and no cookie is sent.
    if (!token_.empty()) req.headers.emplace_back("Cookie", "token=" + token_);
    req.timeout = 60s;
    auto r = client_.Do(req);
    return r ? json::parse(r->body, nullptr, false) : json(nullptr);
  }
  json Post(const std::string& path, const json& body) { return Call("POST", path, body.dump()); }
  json Get(const std::string& path) { return Call("GET", path); }

  void LogIn() {
    token_ = testing::LogInWhenListening(port_, "admin", "road-admin-pw");
    ASSERT_FALSE(token_.empty()) << tamri_->output();
  }

  // The registry row naming the real registry, a base template and a base build of both
  // architectures with "latest" kept in step.
  void CreateBaseBuild() {
    data_template::TemplateEntry e;
    e.UUID = kBaseTemplate;
    e.Type = 1;
    e.Name = "minimal";
    e.Version = "1.0";
    e.Content = "name: minimal\npackages:\n  - bash\n";
    std::string file = data_template::EncodeTemplateFile("v1.0-20250301", {e});
    // The same boundary has to appear in the body and in the content type, or the upload cannot be
    // split into its parts.
    const std::string boundary = "----tamri-road";
    json up = Call("POST", "/templates/upload",
                   testing::MultipartFileBody(boundary, "templates.bin", file),
                   "multipart/form-data; boundary=" + boundary);
    ASSERT_EQ(up["code"], 0) << up.dump();
    json reg = Post("/registry/create", {{"url", registry_->url()},
                                         {"username", registry_->user()},
                                         {"password", registry_->password()},
                                         {"publish_project", "release"},
                                         {"test_project", "staging"},
                                         {"ssl_verify", true}});
    ASSERT_EQ(reg["code"], 0) << reg.dump();
    // The template must be uploaded by now, as the build refers to it by UUID. These fields fix
    // the later expectations: release, os and 24.03 give "release/os:24.03", and `sync_latest`
    // adds the "latest" tag.
    json base = Post("/build/create-baseimage", {{"build_name", "os"},
                                                 {"image_project", "release"},
                                                 {"image_repo", "os"},
                                                 {"image_tag", "24.03"},
                                                 {"architectures", {"x86_64", "aarch64"}},
                                                 {"template_uuid", kBaseTemplate},
                                                 {"package_list", {"bash"}},
                                                 {"sync_latest", true}});
    ASSERT_EQ(base["code"], 0) << base.dump();
    build_id_ = base["data"]["id"];
  }

  // An enabled endpoint at the receiver's path; `event_types` narrows its subscription (the API
  // subscribes every new endpoint to all types and keeps them on update, so the row is changed
  // and the update makes the service reload it).
  void CreateWebhook(const std::string& name, const std::string& path,
                     const std::vector<std::string>& event_types = {}) {
    json body = {
        {"name", name}, {"url", receiver_.url(path)}, {"token", kHookToken}, {"enable", true}};
    json created = Post("/webhook/create", body);
    ASSERT_EQ(created["code"], 0) << created.dump();
    if (event_types.empty()) return;
    std::string id = db_->Query("SELECT id FROM webhook WHERE name = '" + name + "'");
    // The list is stored as JSON text, for example ["task.success"].
    db_->Query("UPDATE webhook SET event_types = '" + json(event_types).dump() +
               "' WHERE id = " + id);
    // The update repeats the name, URL, token and enable flag from the creation, so only the
    // subscription differs.
    body["id"] = std::stoll(id);
    json updated = Post("/webhook/update", body);
    ASSERT_EQ(updated["code"], 0) << updated.dump();
  }

  // Starts a task of the build; returns its UUID.
  std::string StartTask() {
    // EXPECT is used because ASSERT cannot return from a function with a result; callers check the
    // UUID for being empty instead.
    json created = Post("/task/create", {{"build_id", build_id_}});
    EXPECT_EQ(created["code"], 0) << created.dump();
    // The newest row of the build is the task just created, which holds because the tests start
    // one task at a time.
    return db_->Query("SELECT uuid FROM task WHERE build_id = " + std::to_string(build_id_) +
                      " ORDER BY id DESC LIMIT 1");
  }
  // The task's detail once its status is final (or after 60 s).
  json FinalDetail(const std::string& task) {
    json d;
    // 600 rounds with a pause of 100 ms make the 60 s, plus the time the requests take. On timeout
    // the last answer is returned, so the caller's status check fails and prints it.
    for (int i = 0; i < 600; ++i) {
      d = Get("/task/detail?uuid=" + task)["data"];
      // Statuses from 3 up count as final: the tests see 3 for success and 4 and 5 for the
      // failures. A missing status reads as 0 and polling goes on.
      if (d.is_object() && d.value("task_status", 0) >= 3) break;
      std::this_thread::sleep_for(100ms);
    }
    return d;
  }

  std::unique_ptr<testing::TestDatabase> db_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::unique_ptr<testing::FakeRocketMQ> broker_;
  std::unique_ptr<fakes::CiStandIn> standin_;
  Receiver receiver_;
  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::Process> tamri_;
  httpclient::Client client_;
  std::string token_;
  int64_t build_id_ = 0;
};

TEST_F(TaskRoadTest, SuccessfulBuildRecordsArtifactsManifestListAndSignedEvent) {
  // The endpoint has to exist before the task starts, so that it is subscribed by the time the
  // event is sent.
  ASSERT_NO_FATAL_FAILURE(CreateWebhook("road", "/hook", {"task.success"}));
  std::string task = StartTask();
  ASSERT_FALSE(task.empty());

  json detail = FinalDetail(task);
  ASSERT_EQ(detail["task_status"], 3) << detail.dump() << tamri_->output();
  EXPECT_EQ(detail["task_message"], "任务已完成");
  auto run = standin_->RunOf(task);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->error, "");
  EXPECT_EQ(run->params.at("REPOSITORY"), registry_->host());
  EXPECT_EQ(run->params.at("SYNC_LATEST"), "true");
  ASSERT_EQ(run->arch_sha256.size(), 2u);

  // One artifact per architecture, under the digest the CI reported, with the image manifest
  // and configuration as the registry holds them.
  json artifacts = Get("/artifact/list?task_id=" + task)["data"]["data"];
  ASSERT_EQ(artifacts.size(), 2u) << artifacts.dump();
  // The CI reports architectures as amd64 and arm64, while the API uses x86_64 and aarch64.
  std::map<std::string, std::string> arch_of = {{"amd64", "x86_64"}, {"arm64", "aarch64"}};
  for (const auto& a : artifacts) {
    std::string sha = a["sha256"];
    // Looks the architecture up by digest, so a row that pairs a digest with the wrong
    // architecture fails below. The stored value is bare hex, without the "sha256:" prefix.
    auto built = std::find_if(run->arch_sha256.begin(), run->arch_sha256.end(),
                              [&](const auto& kv) { return kv.second == sha; });
    ASSERT_NE(built, run->arch_sha256.end()) << sha;
    EXPECT_EQ(a["arch"], arch_of.at(built->first));
    std::string manifest, config;
    ASSERT_TRUE(Base64Decode(
        Get("/artifact/file?uuid=" + a["image_manifest_uuid"].get<std::string>())["data"]["data"]
            .get<std::string>(),
        &manifest));
    // A digest covers the exact bytes, so this holds only if the manifest was stored unchanged,
    // not parsed and written again.
    EXPECT_EQ(registry_client::Sha256Digest(manifest), "sha256:" + sha);
    ASSERT_TRUE(Base64Decode(
        Get("/artifact/file?uuid=" + a["image_config_uuid"].get<std::string>())["data"]["data"]
            .get<std::string>(),
        &config));
    // The manifest names its configuration by digest, which ties the stored configuration to this
    // very image.
    EXPECT_EQ(registry_client::Sha256Digest(config),
              json::parse(manifest)["config"]["digest"].get<std::string>());
  }
  // The reported files hang off the task detail: the build log as the CI sent it.
  ASSERT_EQ(detail["artifact_details"].size(), 2u) << detail.dump();
  for (const auto& d : detail["artifact_details"]) {
    for (const char* key :
         {"build_log_uuid", "test_report_uuid", "whole_rpm_list_uuid", "scan_report_uuid"})
      EXPECT_NE(d[key], "") << key;
    std::string arch = d["arch"] == "x86_64" ? "amd64" : "arm64";
    std::string sent;
    for (const auto& f : run->files)
      if (f.arch == arch && f.type == 2) sent = f.content;
    EXPECT_EQ(Get("/artifact/file?uuid=" + d["build_log_uuid"].get<std::string>())["data"]["data"],
              Base64Encode(sent));
  }

  json lists = Get("/artifact/manifest/list?build_id=" + std::to_string(build_id_))["data"];
  ASSERT_EQ(lists["total"], 1) << lists.dump();
  const json& list = lists["data"][0];
  // Both tags sit on one row, because "latest" points to the same manifest list as 24.03.
  EXPECT_EQ(list["tags"], "24.03,latest");
  EXPECT_EQ(list["sha256"], run->manifest_sha256);
  EXPECT_EQ(list["task_uuid"], task);
  EXPECT_EQ(list["image_project_repo"], "release/os");

  // One signed delivery of the success event.
  ASSERT_TRUE(receiver_.WaitFor("/hook", 1)) << tamri_->output();
  // WaitFor returns at the first delivery, so this pause gives a duplicate time to arrive before
  // the count is checked.
  std::this_thread::sleep_for(500ms);
  auto got = receiver_.On("/hook");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  // The signature is computed over the raw body as received; parsing and dumping it first could
  // change the bytes and so the HMAC.
  EXPECT_EQ(got[0].Header("X-Webhook-Signature"), "sha256=" + HmacHex(kHookToken, got[0].body));
  json event = json::parse(got[0].body);
  EXPECT_EQ(event["taskID"], task);
  EXPECT_EQ(event["taskStatus"], 3);
  EXPECT_EQ(event["buildName"], "os");
  // The pull URL names the image by tag, the repo digest below by the manifest list's hash.
  EXPECT_EQ(event["imagePullUrl"], registry_->host() + "/release/os:24.03");
  EXPECT_EQ(event["imageRepoDigest"],
            registry_->host() + "/release/os@sha256:" + run->manifest_sha256);
}

TEST_F(TaskRoadTest, ScriptedFailuresEndTheTaskAndNotifyOnlySubscribers) {
  ASSERT_NO_FATAL_FAILURE(CreateWebhook("all", "/all"));
  ASSERT_NO_FATAL_FAILURE(CreateWebhook("success-only", "/success", {"task.success"}));
  struct Case {
    const char* name;
    fakes::CiScript script;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"failure", {.final_status = 4}, 4, "build failed"},
      {"error", {.final_status = 5, .final_message = "out of disk"}, 5, "out of disk"},
  };
  // WaitFor counts from the start of the test, so the first case waits for one delivery and the
  // second for two.
  size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script applies to the next run, so it has to be set before the task starts.
    standin_->ScriptNext(c.script);
    std::string task = StartTask();
    ASSERT_FALSE(task.empty());
    json detail = FinalDetail(task);
    ASSERT_EQ(detail["task_status"], c.status) << detail.dump() << tamri_->output();
    EXPECT_EQ(detail["task_message"], c.message);

    ASSERT_TRUE(receiver_.WaitFor("/all", ++delivered)) << tamri_->output();
    // Once the expected number has arrived, the last request is the one for this case.
    json event = json::parse(receiver_.On("/all").back().body);
    EXPECT_EQ(event["taskID"], task);
    EXPECT_EQ(event["taskStatus"], c.status);
    EXPECT_EQ(event["taskMessage"], c.message);
    // A failed build has no image to point to, so both references are present but empty.
    EXPECT_EQ(event["imagePullUrl"], "");
    EXPECT_EQ(event["imageRepoDigest"], "");
  }
  // No manifest list for a failed build, and nothing for the endpoint subscribed to success.
  EXPECT_EQ(Get("/artifact/manifest/list?build_id=" + std::to_string(build_id_))["data"]["total"],
            0);
  // An absent delivery cannot be waited for, so a late or repeated one gets half a second to show
  // up. The expected two are one for each case.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(receiver_.On("/all").size(), 2u);
  EXPECT_EQ(receiver_.On("/success").size(), 0u);
}

}  // namespace
}  // namespace tamri
