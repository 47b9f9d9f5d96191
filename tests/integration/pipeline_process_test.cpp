// The build pipeline through the running binary: a template upload, a software source synced from
// a real yum repository, a base and an application build with their rendered files, tasks whose
// exact CI form the fake Jenkins receives, and the artifact routes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "clients/httpclient/http_client.h"
#include "core/strings.h"
#include "fakes/ci/fake_jenkins.h"
#include "fakes/common/http_server.h"
#include "fakes/mq/fake_rocketmq.h"
#include "services/template/template_file.h"
#include "support/process.h"
#include "support/service_process.h"
#include "support/test_support.h"
#include "support/yum_fixture.h"

namespace tamri {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Both uuids appear twice, in the uploaded template file and in the build requests, and have to
// agree.
constexpr const char* kBaseTemplate = "0b000000-0000-4000-8000-0000000000e1";
constexpr const char* kAppTemplate = "0a000000-0000-4000-8000-0000000000e2";
// An unusual text, so that finding it in the output at the end can mean nothing but the key
// itself.
constexpr const char* kMQSecret = "e2e-mq-secret-9d41";

// One service process with all its neighbours: a database, a CI server, a broker and a yum
// repository over HTTP. The test speaks to the service through Call and reads the fakes and the
// database to see what the service did.
class PipelineProcessTest : public ::testing::Test {
 protected:
  // The database and the fakes come first because the config needs their addresses, and the
  // process comes last because it reads the config when it starts. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    db_ = std::make_unique<testing::TestDatabase>();
    jenkins_ = std::make_unique<fakes::FakeJenkins>(
        fakes::FakeJenkinsOptions{.user = "admin", .password = "e2e-jenkins-pw"});
    ASSERT_TRUE(jenkins_->Start());
    broker_ = std::make_unique<testing::FakeRocketMQ>();
    ASSERT_TRUE(broker_->Start().has_value());
    yum_ = std::make_unique<testing::YumRepo>(
        std::vector<testing::RpmSpec>{{"vim-enhanced", "9.0"}, {"tree", "2.1"}}, "xz");
    // One repository served under two architecture paths.
    repo_server_ = std::make_unique<fakes::HttpServer>([this](const fakes::HttpRequest& req) {
      // "/x86/" alone gets a plain page; a longer path such as "/x86/a" goes to the fixture with
      // "/x86" as the prefix to take off. Anything outside the two prefixes is a 404.
      for (const char* prefix : {"/x86", "/arm"}) {
        if (req.path == std::string(prefix) + "/") return fakes::HttpResponse::Text(200, "index");
        if (req.path.starts_with(std::string(prefix) + "/")) return yum_->Serve(req, prefix);
      }
      return fakes::HttpResponse::Text(404, "not found");
    });
    ASSERT_TRUE(repo_server_->Start());
    port_ = testing::FreePort();
    const DBConfig& db = db_->config();
    // Debug logging is on so that the search for the secret key at the end covers the most
    // detailed output. The keys set under [rocketmq] come back later as parameters of the CI job.
    testing::WriteFile(dir_.File("config.toml"),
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
[logging]
level = "debug"
[jenkins]
url = "http://127.0.0.1:{}"
username = "admin"
password = "e2e-jenkins-pw"
[rocketmq]
nameservers = "{}"
statusTopic = "status"
dataTopic = "data"
accessKey = "e2e-access"
secretKey = "{}"
)",
                                   port_, db.Host, db.Port, db.User, db.DBName, jenkins_->port(),
                                   broker_->nameserver_addr(), kMQSecret));
    // The environment sets the first admin password, which the test then logs in with.
    tamri_ = std::make_unique<testing::Process>(
        std::vector<std::string>{TAMRI_BINARY, "-c", dir_.path()},
        std::map<std::string, std::string>{{"TAMRI_INIT_ADMIN_PASSWORD", "e2e-admin-pw"}});
    ASSERT_TRUE(tamri_->WaitFor("launching all services")) << tamri_->output();
  }

  // Sends one API request with the session cookie, once there is one. A try without any response
  // is repeated up to 100 times, 50 ms apart, while an answer of any kind ends the loop. A body
  // that is not JSON gives a discarded value instead of an exception from the parser, and no
  // answer at all gives null.
  json Call(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& content_type = "application/json") {
    httpclient::Request req;
    req.method = method;
    req.url = fmt::format("http://127.0.0.1:{}/api/v1{}", port_, path);
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", content_type);
    if (!token_.empty()) req.headers.emplace_back("Cookie", "token=" + token_);
    req.timeout = 60s;
    for (int i = 0; i < 100; ++i) {
      auto r = client_.Do(req);
      if (r) return json::parse(r->body, nullptr, false);
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }
  json Post(const std::string& path, const json& body) { return Call("POST", path, body.dump()); }
  json Get(const std::string& path) { return Call("GET", path); }
  // The closing slash matters: the handler compares the bare address with it, and the same text
  // has to appear as baseurl in the rendered repository file.
  std::string Url(const char* prefix) { return repo_server_->base_url() + prefix + "/"; }
  // The parameters of the n-th queued run, once it is there.
  std::map<std::string, std::string> Run(size_t n) {
    // Runs are counted from 0, so Run(0) waits until one build is queued. The wait is 1000 steps
    // of 10 ms, about 10 seconds; after that an empty map is returned, which fails the comparison
    // without reading past the end.
    for (int i = 0; i < 1000 && jenkins_->builds().size() <= n; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_GT(jenkins_->builds().size(), n);
    return jenkins_->builds().size() > n ? jenkins_->builds()[n].params
                                         : std::map<std::string, std::string>{};
  }
  // Expects one task per build. That holds here because the second create for the application
  // build is refused.
  std::string TaskOf(int64_t build_id) {
    return db_->Query("SELECT uuid FROM task WHERE build_id = " + std::to_string(build_id));
  }

  // Destroyed from the bottom up: the process goes before the servers it calls and its database,
  // and the repository server goes before yum_, which its handler reads.
  std::unique_ptr<testing::TestDatabase> db_;
  std::unique_ptr<fakes::FakeJenkins> jenkins_;
  std::unique_ptr<testing::FakeRocketMQ> broker_;
  std::unique_ptr<testing::YumRepo> yum_;
  std::unique_ptr<fakes::HttpServer> repo_server_;
  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::Process> tamri_;
  httpclient::Client client_;
  // Empty until the login; Call leaves the cookie out until then.
  std::string token_;
};

TEST_F(PipelineProcessTest, TemplateSourceBuildsTasksAndArtifacts) {
  // The start-up line can be logged before the port is open, so the login helper waits for it.
  token_ = testing::LogInWhenListening(port_, "admin", "e2e-admin-pw");
  ASSERT_FALSE(token_.empty()) << tamri_->output();

  // The data templates, uploaded as a file.
  auto entry = [](const char* uuid, int64_t type, const char* name, std::string content) {
    // The type tells the kinds apart: 1 for the template used by the base image, 2 for the one
    // used by the application image.
    data_template::TemplateEntry e;
    e.UUID = uuid;
    e.Type = type;
    e.Name = name;
    e.Version = "1.0";
    e.Content = std::move(content);
    return e;
  };
  // The application template is made of @@ marks. The build fills them in, which is how "useradd
  // web" from the request gets into the file checked below.
  std::string file = data_template::EncodeTemplateFile(
      "v1.0-20250301",
      {entry(kBaseTemplate, 1, "minimal", "name: minimal\npackages:\n  - dnf\n"),
       entry(kAppTemplate, 2, "service", "FROM @@BASE_IMAGE@@\n@@LABEL@@\n@@RUN@@\n@@CMD@@\n")});
  const std::string boundary = "----tamri-e2e";
  json up = Call("POST", "/templates/upload",
                 testing::MultipartFileBody(boundary, "templates.bin", file),
                 "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(up["code"], 0) << up.dump();

  // These values return in the CI form: the host of the url as REPOSITORY, release as
  // PROJECT_DEFAULT, staging as PROJECT_TEST, and ssl_verify as the text "false".
  ASSERT_EQ(Post("/registry/create", {{"url", "https://harbor.example.com"},
                                      {"username", "robot"},
                                      {"password", "harbor-pw"},
                                      {"publish_project", "release"},
                                      {"test_project", "staging"},
                                      {"ssl_verify", false}})["code"],
            0);

  // A software source with both architectures, synced from the yum repository.
  json added = Post("/repo/add", {{"repoid", "os"},
                                  {"reponame", "OS"},
                                  {"urls",
                                   {{{"url", Url("/x86")}, {"arch", "x86_64"}},
                                    {{"url", Url("/arm")}, {"arch", "aarch64"}}}}});
  ASSERT_EQ(added["code"], 0) << added.dump();
  // The sync and the builds refer to the source by its numeric id, while the request that added it
  // gave the name "os".
  int64_t source = std::stoll(db_->Query("SELECT id FROM repos WHERE repo_id = 'os'"));
  json synced = Post("/repo/sync", {{"id", source}});
  ASSERT_EQ(synced["code"], 0) << synced.dump();
  json found = Post("/build/packages", {{"search", "vim"}});
  // The repository holds vim-enhanced and tree and is served for two architectures, yet the search
  // counts 1: the same package under both paths is one result.
  ASSERT_EQ(found["data"]["total"], 1) << found.dump();
  int64_t vim = found["data"]["data"][0]["id"];

  // A base and an application build; their rendered files read back through the detail.
  json base = Post("/build/create-baseimage", {{"build_name", "os"},
                                               {"image_project", "release"},
                                               {"image_repo", "os"},
                                               {"image_tag", "24.03"},
                                               {"architectures", {"x86_64", "aarch64"}},
                                               {"template_uuid", kBaseTemplate},
                                               {"rpm_repo_id", {source}},
                                               {"package_list", {"vim-enhanced"}},
                                               {"package_list_ids", {vim}},
                                               {"timezone", "Asia/Shanghai"},
                                               {"sync_latest", true}});
  ASSERT_EQ(base["code"], 0) << base.dump();
  // The application build names this id as its base, so the base has to be created first.
  int64_t base_id = base["data"]["id"];
  json app =
      Post("/build/create-appimage", {{"build_name", "web"},
                                      {"image_project", "release"},
                                      {"image_repo", "web"},
                                      {"image_tag", "1.0"},
                                      {"architectures", {"x86_64"}},
                                      {"template_uuid", kAppTemplate},
                                      {"base_build_id", base_id},
                                      {"dockerfile_commands",
                                       {{{"cmd", "RUN"}, {"content", "useradd web"}},
                                        {{"cmd", "cmd"}, {"content", "[\"/usr/bin/web\"]"}}}}});
  ASSERT_EQ(app["code"], 0) << app.dump();
  int64_t app_id = app["data"]["id"];
  // The files are read back through the API and then expected unchanged as BUILD_CONFIG_CONTENT,
  // which ties what a user sees to what the CI job builds.
  json base_detail = Get("/build/detail?build_id=" + std::to_string(base_id))["data"];
  json app_detail = Get("/build/detail?build_id=" + std::to_string(app_id))["data"];
  std::string base_file = base_detail["build_content"];
  std::string app_file = app_detail["build_content"];
  EXPECT_NE(base_file.find("vim-enhanced"), std::string::npos) << base_file;
  EXPECT_NE(app_file.find("useradd web"), std::string::npos) << app_file;
  // Put together from the registry host, the project, the repository and the tag of the request.
  EXPECT_EQ(app_detail["image_pull"], "docker pull harbor.example.com/release/web:1.0");
  EXPECT_EQ(base_detail["template_name"], "minimal");

  // Tasks: the CI job receives exactly the parameter set.
  ASSERT_EQ(Post("/task/create", {{"build_id", base_id}})["code"], 0);
  // Compared character by character, so the spacing in "priority= 1" counts too. The keys use the
  // image names of the architectures: x86_64 becomes amd64 and aarch64 becomes arm64, each with
  // its own baseurl.
  std::string repo_doc =
      "---\n"
      "amd64: |\n"
      "  [os]\n"
      "  name = OS\n"
      "  baseurl = " +
      Url("/x86") +
      "\n"
      "  gpgcheck = 0\n"
      "  enabled = 1\n"
      "  sslverify = 0\n"
      "  priority= 1\n"
      "arm64: |\n"
      "  [os]\n"
      "  name = OS\n"
      "  baseurl = " +
      Url("/arm") +
      "\n"
      "  gpgcheck = 0\n"
      "  enabled = 1\n"
      "  sslverify = 0\n"
      "  priority= 1\n";
  // The parameters both kinds of build share. The signing key name is expected to be sent even
  // though it is empty, and the broker values are those from the config.
  std::map<std::string, std::string> common = {
      {"REPOSITORY", "harbor.example.com"},
      {"PROJECT_DEFAULT", "release"},
      {"PROJECT_TEST", "staging"},
      {"REGISTRY_AUTH_NAME", "tamri-registry-auth"},
      {"COSIGN_KEY_NAME", ""},
      {"MQNameservers", broker_->nameserver_addr()},
      {"MQAccessKey", "e2e-access"},
      {"MQSecretKey", kMQSecret},
      {"REG_SSL_VERIFY", "false"},
  };
  // Works on a copy, so the application form below starts from the same common set. insert does
  // not replace a key that is already there; the two lists have to stay apart.
  auto expected_base = common;
  expected_base.insert({{"BUILD_TYPE", "baseimage"},
                        {"IMAGE_NAME", "os"},
                        {"IMAGE_TAG", "24.03"},
                        {"SYNC_LATEST", "true"},
                        {"ARCH_LIST", "amd64,arm64"},
                        {"TASK_ID", TaskOf(base_id)},
                        {"BUILD_CONFIG_CONTENT", base_file},
                        {"BASE_ADD_LOGO", "false"},
                        {"BASE_RELEASE_INFO_CONTENT", ""},
                        {"BASE_REPO_FILE_CONFIG", repo_doc}});
  // Whole maps are compared, so a parameter too many fails just as a missing one does.
  EXPECT_EQ(Run(0), expected_base);
  EXPECT_EQ(jenkins_->builds()[0].job, "container_build");

  ASSERT_EQ(Post("/task/create", {{"build_id", app_id}})["code"], 0);
  auto expected_app = common;
  // An application build has no BASE_ parameters. Its request left out sync_latest, which arrives
  // as "false", and its single x86_64 gives the list "amd64".
  expected_app.insert({{"BUILD_TYPE", "appimage"},
                       {"IMAGE_NAME", "web"},
                       {"IMAGE_TAG", "1.0"},
                       {"SYNC_LATEST", "false"},
                       {"ARCH_LIST", "amd64"},
                       {"TASK_ID", TaskOf(app_id)},
                       {"BUILD_CONFIG_CONTENT", app_file}});
  EXPECT_EQ(Run(1), expected_app);
  // The first task of this build is still open because nothing has reported a result for it, so
  // another one is refused. The refusal comes in the error text of the answer.
  json second = Post("/task/create", {{"build_id", app_id}});
  EXPECT_EQ(second["error"], "存在同一构建其他正在进行中任务，请等待其完成");

  json tasks = Get("/task/list");
  // The refused task left no row, so the count is 2. The application task was created last and is
  // listed first.
  EXPECT_EQ(tasks["data"]["total"], 2);
  EXPECT_EQ(tasks["data"]["data"][0]["build_name"], "web");
  json builds = Get("/build/list");
  // Still 1, pending, as no status message was published to the broker.
  EXPECT_EQ(builds["data"]["data"][0]["latest_task_status"], 1);

  // The artifact routes over what the CI reported for the base task.
  std::string task = TaskOf(base_id);
  // 64 characters, the length of a SHA-256 digest written in hex.
  std::string sha(64, 'c');
  std::string file_uuid = "5f0c1c8e-3a51-4b7e-9f1e-6d2a8b9c0d11";
  // The rows go in from the far end: the file first, then the detail that names the file, then the
  // artifact that names the detail and the task.
  db_->Query("INSERT INTO artifact_files (uuid, sha256, content, type) VALUES ('" + file_uuid +
             "', '" + sha + "', 'YnVpbGQgbG9n', 2)");
  db_->Query(
      "INSERT INTO artifact_detail (layer_ids, architecture, build_log_uuid) VALUES "
      "('[\"sha256:1\"]', 'x86_64', '" +
      file_uuid + "')");
  // The detail's id was given by the database, so the insert selects the highest one, which is the
  // row just written.
  db_->Query("INSERT INTO artifact (sha256, task_uuid, detail_id, parent_sha256) SELECT '" + sha +
             "', '" + task + "', max(id), 'list' FROM artifact_detail");
  // The file route hands out the stored content as it is, without decoding it.
  EXPECT_EQ(Get("/artifact/file?uuid=" + file_uuid)["data"]["data"], "YnVpbGQgbG9n");
  // The detail row set no manifest or config uuid, and the list shows them as empty strings
  // instead of leaving the keys out.
  EXPECT_EQ(Get("/artifact/list?task_id=" + task)["data"]["data"],
            json::parse(R"([{"sha256":")" + sha +
                        R"(","arch":"x86_64","image_manifest_uuid":"","image_config_uuid":""}])"));
  // Reached from the task through its artifact to the detail row, so this covers all the links
  // inserted above.
  EXPECT_EQ(Get("/task/detail?uuid=" + task)["data"]["artifact_details"][0]["build_log_uuid"],
            file_uuid);

  // The output is searched after the exit, so the lines written during shutdown are included.
  tamri_->Signal(SIGTERM);
  EXPECT_EQ(tamri_->Wait(), 0) << tamri_->output();
  // Debug logging was on, and the broker secret key appears nowhere in the output.
  EXPECT_NE(tamri_->output().find("level=DEBUG"), std::string::npos);
  // The key was in use during the run, as both CI forms carried it in MQSecretKey, so logging a
  // form in full would show up here.
  EXPECT_EQ(tamri_->output().find(kMQSecret), std::string::npos);
}

}  // namespace
}  // namespace tamri
