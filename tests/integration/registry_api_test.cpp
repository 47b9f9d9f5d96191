#include <gtest/gtest.h>

#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "fakes/kube/fake_kube_api.h"
#include "platform/kube_platform.h"
#include "platform/platform.h"
#include "services/registry/registry_service.h"
#include "support/api_harness.h"

namespace tamri {
namespace {

using nlohmann::json;
using testing::ApiHarness;
using testing::ApiResult;

constexpr const char* kKey = "8f3a5b1c2d4e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8";
constexpr const char* kPassword = "S3cr3t-Harbor-PW";
// The registry log-ins among the secrets (the session signing key lives there too).
const std::string kRegistrySecrets = " WHERE type = 'DockerConfigJson'";

// Every log line written while it lives.
class LogCapture {
 public:
  LogCapture() {
    SetLogWriterForTesting([this](std::string_view l) {
      std::lock_guard lock(mu_);
      text_ += l;
    });
  }
  ~LogCapture() { SetLogWriterForTesting(nullptr, LogLevel::Info); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

json Reg(const std::string& url, const std::string& password = kPassword) {
  return {{"url", url},
          {"username", "robot$ci"},
          {"password", password},
          {"publish_project", "release"},
          {"test_project", "test"},
          {"ssl_verify", true}};
}

json With(json j, const json& patch) {
  j.update(patch);
  return j;
}

class RegistryApiTest : public ::testing::Test {
 protected:
  void SetUp() override { TAMRI_REQUIRE_POSTGRES(); }
  // platform: "legacy" (database store) or "cloud" (Kubernetes store on the fake API).
  void Start(const std::string& platform, const std::string& key = "") {
    ApiHarness::Options opts;
    opts.before_start = [&] {
      Config& cfg = GetConfig();
      cfg.Http->Type = platform;
      cfg.Http->EncryptionKey = key;
      cfg.Jenkins = JenkinsConfig{};
      if (platform == "cloud") {
        kube_ = std::make_unique<fakes::FakeKubeApi>();
        ASSERT_TRUE(kube_->Start());
        KubeConnection conn{kube_->url(), kube_->token(), "", "", "tamri-test", true};
        auto store = std::make_unique<KubernetesPlatform>(nullptr, conn);
        ASSERT_TRUE(store->Init());
        SetPlatformForTesting(std::move(store));
      }
    };
    h_ = std::make_unique<ApiHarness>(opts);
  }
  void TearDown() override {
    h_.reset();
    kube_.reset();
  }
  ApiResult Post(const std::string& path, const json& body) {
    return h_->Post("/api/v1/registry" + path, body, h_->admin_token);
  }
  ApiResult Get(const std::string& path) {
    return h_->Get("/api/v1/registry" + path, h_->admin_token);
  }
  std::string Q(const std::string& sql) { return h_->db().Query(sql); }
  int64_t IdOf(const std::string& url) {
    return std::stoll(Q("SELECT id FROM registry WHERE url = '" + url + "'"));
  }

  std::unique_ptr<fakes::FakeKubeApi> kube_;
  std::unique_ptr<ApiHarness> h_;
};

TEST(RegistryDockerConfigTest, ExactDocument) {
  EXPECT_EQ(registry::buildDockerConfig("harbor.example.com:8443/sub", "robot$ci", "p:w"),
            "{\n"
            "        \"auths\": {\n"
            "            \"harbor.example.com:8443/sub\": {\n"
            "                \"auth\": \"cm9ib3QkY2k6cDp3\"\n"
            "            }\n"
            "        }\n"
            "    }");
  // Odd input cannot break out of the JSON string.
  EXPECT_NE(registry::buildDockerConfig("a\"b", "u", "p").find("\"a\\\"b\""), std::string::npos);
}

TEST_F(RegistryApiTest, ValidationMessages) {
  Start("legacy");
  struct Case {
    const char* path;
    std::string body;
    std::string error;
  } cases[] = {
      {"/create", "{", "参数错误: "},
      {"/create", R"({"url": 5})",
       "参数错误: json: cannot unmarshal number into Go struct field Registry.url of type string"},
      {"/create", Reg("").dump(), "仓库地址 URL 不能为空"},
      {"/create", With(Reg("h"), {{"username", ""}}).dump(), "用户名不能为空"},
      {"/create", Reg("h", "").dump(), "密码不能为空"},
      {"/create", With(Reg("h"), {{"publish_project", ""}}).dump(), "发布项目不能为空"},
      {"/update", Reg("h").dump(), "无效的镜像仓库ID"},
      {"/update", With(Reg("h"), {{"id", -3}}).dump(), "无效的镜像仓库ID"},
      {"/update", With(Reg("h", ""), {{"id", 1}}).dump(), "密码不能为空"},
      {"/delete", R"({"id": 0})", "无效的请求参数"},
      {"/delete", "{}", "无效的请求参数"},
      {"/delete", R"({"id": -1})", "无效的镜像仓库ID"},
  };
  for (const auto& c : cases) {
    ApiResult r =
        h_->Call("POST", std::string("/api/v1/registry") + c.path, c.body, h_->admin_token);
    EXPECT_EQ(r.code(), -1) << c.path << " " << c.body << " " << r.raw;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.body << " -> " << r.error();
  }
  for (const char* q : {"/get", "/get?id=", "/get?id=abc", "/get?id=0"}) {
    ApiResult r = Get(q);
    EXPECT_EQ(r.code(), -1) << q;
    EXPECT_EQ(r.error(), "需要填写有效的镜像仓库ID") << q;
  }
  EXPECT_EQ(Get("/list?page=x").error(),
            "参数错误: strconv.ParseInt: parsing \"x\": invalid syntax");
  ApiResult missing = Get("/get?id=999");
  EXPECT_EQ(missing.code(), -4);
  EXPECT_EQ(missing.error(), "record not found");
  ApiResult upd = Post("/update", With(Reg("h"), {{"id", 999}}));
  EXPECT_EQ(upd.code(), -4);
  EXPECT_EQ(Post("/delete", {{"id", 999}}).code(), -4);
  EXPECT_EQ(
      Q("SELECT count(*) FROM registry") + Q("SELECT count(*) FROM secret" + kRegistrySecrets),
      "00");
  // An empty test project is accepted.
  EXPECT_EQ(Post("/create", With(Reg("h"), {{"test_project", ""}})).code(), 0);

  std::string basic_role = h_->CreateRole("basic", 1);
  h_->CreateUser("viewer", "viewer-password-1", {basic_role});
  std::string viewer = h_->Login("viewer", "viewer-password-1");
  EXPECT_EQ(h_->Get("/api/v1/registry/list", viewer).code(), 0);
  ApiResult denied = h_->Post("/api/v1/registry/create", Reg("x"), viewer);
  EXPECT_EQ(denied.code(), -5);
  EXPECT_EQ(denied.error(), "权限不足");
}

TEST_F(RegistryApiTest, LifecycleOnDatabaseStore) {
  LogCapture logs;
  Start("legacy");
  ApiResult empty = Get("/list");
  EXPECT_EQ(empty.raw, R"({"code":0,"data":{"data":null,"total":0}})");
  EXPECT_EQ(registry::GetCurrentRegistry().error().kind(), ErrorKind::NotFound);

  ASSERT_EQ(Post("/create", Reg("https://harbor-a.example.com")).code(), 0);
  ASSERT_EQ(Post("/create", Reg("harbor-b.example.com:5000")).code(), 0);
  int64_t a = IdOf("https://harbor-a.example.com"), b = IdOf("harbor-b.example.com:5000");

  // Newest first, and the newest is the current registry.
  ApiResult list = Get("/list");
  ASSERT_EQ(list.code(), 0) << list.raw;
  EXPECT_EQ(list.body["data"]["total"], 2);
  EXPECT_EQ(list.body["data"]["data"][0]["id"], b);
  EXPECT_EQ(list.body["data"]["data"][1]["id"], a);
  EXPECT_EQ(registry::GetCurrentRegistry()->ID, b);

  // Both rows share the configured legacy secret, holding the last credentials written.
  EXPECT_EQ(Q("SELECT string_agg(DISTINCT auth_secret_name, ',') FROM registry"),
            "tamri-registry-auth");
  EXPECT_EQ(Q("SELECT type FROM secret WHERE name = 'tamri-registry-auth'"), "DockerConfigJson");
  EXPECT_EQ(Q("SELECT data->>'.dockerconfigjson' FROM secret" + kRegistrySecrets),
            registry::buildDockerConfig("harbor-b.example.com:5000", "robot$ci", kPassword));

  ASSERT_EQ(
      Post("/update", With(Reg("http://harbor-a2.example.com", "new-" + std::string(kPassword)),
                           {{"id", a}, {"ssl_verify", false}, {"test_project", ""}}))
          .code(),
      0);
  EXPECT_EQ(registry::GetCurrentRegistry()->ID, a);
  EXPECT_EQ(Get("/list").body["data"]["data"][0]["id"], a);
  EXPECT_EQ(Q("SELECT data->>'.dockerconfigjson' FROM secret" + kRegistrySecrets),
            registry::buildDockerConfig("harbor-a2.example.com", "robot$ci",
                                        "new-" + std::string(kPassword)));

  ApiResult one = Get("/get?id=" + std::to_string(a));
  ASSERT_EQ(one.code(), 0);
  const json& d = one.body["data"];
  size_t at = 0;
  for (const char* key : {"id", "created_at", "updated_at", "url", "publish_project",
                          "test_project", "username", "password", "ssl_verify"}) {
    size_t next = one.raw.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(next, std::string::npos) << key << " in order in " << one.raw;
    at = next;
  }
  EXPECT_EQ(d.size(), 9u);
  EXPECT_EQ(d["url"], "http://harbor-a2.example.com");
  EXPECT_EQ(d["password"], "");
  EXPECT_EQ(d["ssl_verify"], false);
  EXPECT_EQ(d["test_project"], "");
  EXPECT_NE(d["created_at"], d["updated_at"]);
  EXPECT_TRUE(d["updated_at"].get<std::string>().find('T') == 10) << d["updated_at"];

  ASSERT_EQ(Post("/delete", {{"id", b}}).code(), 0);
  EXPECT_EQ(Q("SELECT count(*) FROM secret" + kRegistrySecrets), "0");  // shared: goes with any row
  EXPECT_EQ(Get("/list").body["data"]["total"], 1);

  EXPECT_EQ(
      Q("SELECT string_agg(operation || '|' || detail, E'\\n' ORDER BY id) FROM audit_logs WHERE "
        "operation = 2"),
      "2|用户:admin 创建镜像仓库成功,仓库地址:https://harbor-a.example.com\n"
      "2|用户:admin 创建镜像仓库成功,仓库地址:harbor-b.example.com:5000\n"
      "2|用户:admin 更新镜像仓库信息,更新内容：{ID:" +
          std::to_string(a) +
          " URL:http://harbor-a2.example.com Username:robot$ci Password: PublishProject:release "
          "TestProject: SSLVerify:false}\n\n"
          "2|用户:admin 删除镜像仓库成功,仓库地址:harbor-b.example.com:5000");

  // Without an encryption key the password column holds the value as entered (one warning at
  // start says so); it never reaches an answer, an audit text or a log line.
  EXPECT_EQ(Q("SELECT password FROM registry"), "new-" + std::string(kPassword));
  std::string all = logs.text();
  const std::string warning = "未配置 server.encryptionKey，镜像仓库密码";
  size_t warn = all.find(warning);
  EXPECT_NE(warn, std::string::npos);
  EXPECT_EQ(all.find(warning, warn + 1), std::string::npos);
  EXPECT_EQ(all.find(kPassword), std::string::npos);
  EXPECT_EQ(
      Q("SELECT count(*) FROM audit_logs WHERE detail LIKE '%" + std::string(kPassword) + "%'"),
      "0");
  EXPECT_EQ(Get("/list").raw.find(kPassword), std::string::npos);
}

TEST_F(RegistryApiTest, ConfiguredLegacySecretNameAndPaging) {
  Start("legacy");
  GetConfig().Jenkins->RegistrySecretName = "ci-registry-login";
  ASSERT_EQ(Post("/create", Reg("h1")).code(), 0);
  EXPECT_EQ(Q("SELECT auth_secret_name FROM registry"), "ci-registry-login");
  EXPECT_EQ(Q("SELECT name FROM secret" + kRegistrySecrets), "ci-registry-login");
  Q("INSERT INTO registry (url, auth_secret_name, updated_at) "
    "SELECT 'bulk-' || g, 'x', now() - g * interval '1 second' FROM generate_series(1, 104) g");
  ApiResult big = Get("/list?page=1&page_size=500");
  EXPECT_EQ(big.body["data"]["data"].size(), 100u);
  EXPECT_EQ(big.body["data"]["total"], 105);
  EXPECT_EQ(big.body["data"]["data"][0]["url"], "h1");
  ApiResult last = Get("/list?page=11&page_size=10");
  ASSERT_EQ(last.body["data"]["data"].size(), 5u);
  EXPECT_EQ(last.body["data"]["data"][4]["url"], "bulk-104");
  EXPECT_EQ(Get("/list?page=-2&page_size=0").body["data"]["data"].size(), 10u);
}

TEST_F(RegistryApiTest, FailedInsertLeavesNoSecretBehind) {
  Start("legacy");
  Q("ALTER TABLE registry ADD CONSTRAINT reject_test CHECK (url NOT LIKE '%reject%')");
  ApiResult r = Post("/create", Reg("reject.example.com"));
  EXPECT_EQ(r.code(), -4);
  EXPECT_NE(r.error().find("reject_test"), std::string::npos) << r.error();
  EXPECT_EQ(
      Q("SELECT count(*) FROM registry") + Q("SELECT count(*) FROM secret" + kRegistrySecrets),
      "00");
  EXPECT_EQ(Q("SELECT count(*) FROM audit_logs WHERE operation = 2"), "0");
}

TEST_F(RegistryApiTest, KubernetesStoreSecrets) {
  Start("cloud");
  ASSERT_EQ(Post("/create", Reg("https://harbor.example.com")).code(), 0);
  std::string name = Q("SELECT auth_secret_name FROM registry");
  ASSERT_EQ(name.size(), std::string("registry-auth-").size() + 8) << name;
  EXPECT_TRUE(name.starts_with("registry-auth-"));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 14), std::string::npos) << name;
  auto secret = kube_->Secret("tamri-test", name);
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["type"], "kubernetes.io/dockerconfigjson");
  auto data = GetPlatform()->Get(name);
  ASSERT_TRUE(data && *data);
  EXPECT_EQ((**data).at(".dockerconfigjson"),
            registry::buildDockerConfig("harbor.example.com", "robot$ci", kPassword));

  // A second registry gets its own secret; a failed insert takes its new secret away again.
  ASSERT_EQ(Post("/create", Reg("second.example.com")).code(), 0);
  std::string second = Q("SELECT auth_secret_name FROM registry WHERE url = 'second.example.com'");
  EXPECT_NE(second, name);
  Q("ALTER TABLE registry ADD CONSTRAINT reject_test CHECK (url NOT LIKE '%reject%')");
  kube_->ClearCalls();
  EXPECT_EQ(Post("/create", Reg("reject.example.com")).code(), -4);
  std::vector<std::string> methods;
  for (const auto& c : kube_->calls()) methods.push_back(c.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"POST", "DELETE"}));
  EXPECT_TRUE(kube_->Secret("tamri-test", name));
  EXPECT_TRUE(kube_->Secret("tamri-test", second));

  // Update rewrites the row's own secret; delete removes it before the row.
  int64_t id = IdOf("https://harbor.example.com");
  ASSERT_EQ(
      Post("/update", With(Reg("https://harbor.example.com", "rotated"), {{"id", id}})).code(), 0);
  EXPECT_EQ((**GetPlatform()->Get(name)).at(".dockerconfigjson"),
            registry::buildDockerConfig("harbor.example.com", "robot$ci", "rotated"));
  kube_->FailNext(500, "InternalError", "etcd unavailable", "DELETE");
  ApiResult failed = Post("/delete", {{"id", id}});
  EXPECT_EQ(failed.code(), -4);
  EXPECT_EQ(Q("SELECT count(*) FROM registry WHERE id = " + std::to_string(id)), "1");  // row stays
  ASSERT_EQ(Post("/delete", {{"id", id}}).code(), 0);
  EXPECT_FALSE(kube_->Secret("tamri-test", name));
  EXPECT_EQ(Q("SELECT count(*) FROM registry"), "1");
}

TEST_F(RegistryApiTest, PasswordsEncryptedAtRest) {
  LogCapture logs;
  Start("legacy", kKey);
  ASSERT_EQ(Post("/create", Reg("sealed.example.com")).code(), 0);
  int64_t id = IdOf("sealed.example.com");
  std::string stored = Q("SELECT password FROM registry");
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
  EXPECT_EQ(stored.find(kPassword), std::string::npos);
  auto opened = registry::GetRegistryWithPassword(id);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Password, kPassword);
  EXPECT_EQ(registry::GetCurrentRegistryWithPassword()->Password, kPassword);
  EXPECT_EQ(registry::GetRegistryByID(id)->Password, "");  // plain reads never carry it

  // A row written before encryption was switched on keeps working.
  Q("INSERT INTO registry (url, auth_secret_name, password, updated_at) "
    "VALUES ('old.example.com', 'tamri-registry-auth', 'old-plain-pw', now() - interval '1 day')");
  EXPECT_EQ(registry::GetRegistryWithPassword(IdOf("old.example.com"))->Password, "old-plain-pw");

  // Damaged values, a changed key and a removed key are errors of the read, never a crash or an
  // empty password.
  Q("INSERT INTO registry (url, auth_secret_name, password) VALUES ('bad.example.com', 'x', "
    "'enc:v1:AAAA')");
  auto bad = registry::GetRegistryWithPassword(IdOf("bad.example.com"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("密码解密失败"), std::string::npos) << bad.error().message();
  GetConfig().Http->EncryptionKey = std::string(64, 'e');
  EXPECT_FALSE(registry::GetRegistryWithPassword(id));
  GetConfig().Http->EncryptionKey = "";
  auto no_key = registry::GetRegistryWithPassword(id);
  ASSERT_FALSE(no_key);
  EXPECT_NE(no_key.error().message().find("未配置 server.encryptionKey"), std::string::npos);
  GetConfig().Http->EncryptionKey = kKey;

  // An update seals the new password too; the answer and logs never show it.
  ASSERT_EQ(Post("/update",
                 With(Reg("sealed.example.com", "second-" + std::string(kPassword)), {{"id", id}}))
                .code(),
            0);
  EXPECT_TRUE(
      Q("SELECT password FROM registry WHERE id = " + std::to_string(id)).starts_with("enc:v1:"));
  EXPECT_EQ(registry::GetRegistryWithPassword(id)->Password, "second-" + std::string(kPassword));
  EXPECT_EQ(logs.text().find(kPassword), std::string::npos);
  EXPECT_EQ(logs.text().find("未配置 server.encryptionKey，"),
            std::string::npos);  // no start warning
}

}  // namespace
}  // namespace tamri
