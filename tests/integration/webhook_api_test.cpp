// The webhook routes through the running HTTP server on a real PostgreSQL: checks and their
// messages, the stored rows, audit texts, and who sees the signing tokens.
#include <gtest/gtest.h>

#include "services/webhook/webhook_manager.h"
#include "services/webhook/webhook_service.h"
#include "support/api_harness.h"

namespace tamri {
namespace {

using nlohmann::json;
using testing::ApiHarness;
using testing::ApiResult;

constexpr const char* kToken = "s3cret-signing-key";

json Hook(const std::string& name, const std::string& url) {
  return {{"name", name}, {"url", url}, {"token", kToken}, {"description", "d"}, {"enable", true}};
}

json With(json j, const json& patch) {
  j.update(patch);
  return j;
}

class WebhookApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    ApiHarness::Options opts;
    opts.before_start = [] {
      webhook::ResetWebhookManagerForTesting();
      auto r = webhook::WebhookService().Init();
      ASSERT_TRUE(r) << r.error().message();
    };
    h_ = std::make_unique<ApiHarness>(opts);
  }
  void TearDown() override {
    webhook::ResetWebhookManagerForTesting();
    h_.reset();
  }
  ApiResult Post(const std::string& path, const json& body, const std::string& token = "") {
    return h_->Post("/api/v1/webhook" + path, body, token.empty() ? h_->admin_token : token);
  }
  ApiResult Get(const std::string& path, const std::string& token = "") {
    return h_->Get("/api/v1/webhook" + path, token.empty() ? h_->admin_token : token);
  }
  std::string Q(const std::string& sql) { return h_->db().Query(sql); }
  int64_t IdOf(const std::string& name) {
    return std::stoll(Q("SELECT id FROM webhook WHERE name = '" + name + "'"));
  }

  std::unique_ptr<ApiHarness> h_;
};

TEST_F(WebhookApiTest, ChecksAndMessages) {
  ASSERT_EQ(Post("/create", Hook("a", "https://a.example.com/hook")).code(), 0);
  const std::string id = std::to_string(IdOf("a"));
  const std::string bad_url =
      "Key: 'CreateRequest.URL' Error:Field validation for 'URL' failed on the 'url' tag";
  const std::string short_token =
      "Key: 'CreateRequest.Token' Error:Field validation for 'Token' failed on the 'min' tag";
  struct Case {
    const char* path;
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {"/create", "", -1, "EOF"},
      {"/create", R"({"name": 1})", -1,
       "json: cannot unmarshal number into Go struct field CreateRequest.name of type string"},
      {"/create", With(Hook("b", "https://b"), {{"name", ""}}).dump(), -1, "webhook name不能为空"},
      {"/create", R"({"url": "https://b"})", -1, "webhook name不能为空"},
      {"/create", Hook("b", "").dump(), -1, "webhook URL不能为空"},
      {"/create", Hook("b", "no scheme here").dump(), -1, bad_url},
      {"/create", Hook("b", "http://").dump(), -1, bad_url},
      {"/create", With(Hook("", "mailto"), {{"token", "1234567"}}).dump(), -1,
       bad_url + "\n" + short_token},
      {"/update", "{", -1, "参数错误: "},
      {"/update", With(Hook("a", "https://a"), {{"id", 0}}).dump(), -1, "无效的推送配置ID"},
      {"/update", With(Hook("a", ""), {{"id", 1}}).dump(), -1, "webhook地址 URL 不能为空"},
      {"/update", With(Hook("a", "ftp://files.example.com"), {{"id", 1}}).dump(), -1,
       "URL格式无效，必须以http://或https://开头"},
      {"/update", With(Hook("a", "http:/"), {{"id", 1}}).dump(), -1,
       "URL格式无效，必须以http://或https://开头"},
      {"/update", With(Hook("a", "https://a"), {{"id", 999}}).dump(), -4, "record not found"},
      {"/delete", "{}", -1, "无效的推送配置ID"},
      {"/delete", R"({"id": 0})", -1, "无效的推送配置ID"},
      {"/delete", R"({"id": "1"})", -1, "无效的推送配置"},
      {"/delete", R"({"id": -1})", -1, "无效的推送配置ID"},
      {"/delete", R"({"id": 999})", -4, "record not found"},
  };
  for (const auto& c : cases) {
    ApiResult r =
        h_->Call("POST", std::string("/api/v1/webhook") + c.path, c.body, h_->admin_token);
    EXPECT_EQ(r.code(), c.code) << c.path << " " << c.body << " " << r.raw;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.body << " -> " << r.error();
  }
  for (const char* q : {"/detail", "/detail?id=", "/detail?id=abc", "/detail?id=0"}) {
    ApiResult r = Get(q);
    EXPECT_EQ(r.code(), -1) << q;
    EXPECT_EQ(r.error(), "无效的推送配置ID") << q;
  }
  EXPECT_EQ(Get("/detail?id=999").error(), "record not found");
  EXPECT_EQ(Get("/detail?id=999").code(), -4);
  EXPECT_EQ(Get("/list?page_size=x").error(),
            "参数错误: strconv.ParseInt: parsing \"x\": invalid syntax");
  // Nothing but the first row was written, and it is unchanged.
  EXPECT_EQ(Q("SELECT count(*) || name || url FROM webhook GROUP BY name, url"),
            "1ahttps://a.example.com/hook");
  EXPECT_EQ(Get("/detail?id=" + id).code(), 0);
}

TEST_F(WebhookApiTest, LifecycleRowsAndAudit) {
  EXPECT_EQ(Get("/list").raw, R"({"code":0,"data":{"data":null,"total":0}})");

  // A disabled endpoint without token and ssl_verify: stored, verification on, not cached.
  ASSERT_EQ(Post("/create", {{"name", "quiet"}, {"url", "http://q.example.com"}}).code(), 0);
  ASSERT_EQ(Post("/create", Hook("loud", "https://l.example.com/x?y=1")).code(), 0);
  int64_t quiet = IdOf("quiet"), loud = IdOf("loud");
  EXPECT_EQ(Q("SELECT event_types FROM webhook WHERE id = " + std::to_string(quiet)),
            R"(["task.success","task.failure","task.error"])");
  EXPECT_EQ(Q("SELECT enable::text || ssl_verify::text || coalesce(token, '-') FROM webhook "
              "WHERE id = " +
              std::to_string(quiet)),
            "falsetrue");

  ApiResult list = Get("/list?page=0&page_size=500");
  ASSERT_EQ(list.code(), 0) << list.raw;
  EXPECT_EQ(list.body["data"]["total"], 2);
  EXPECT_EQ(list.body["data"]["data"][0]["id"], loud);  // newest first
  ApiResult one = Get("/detail?id=" + std::to_string(loud));
  size_t at = 0;
  for (const char* key : {"id", "name", "url", "token", "description", "enable", "ssl_verify",
                          "created_at", "updated_at"}) {
    size_t next = one.raw.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(next, std::string::npos) << key << " in order in " << one.raw;
    at = next;
  }
  EXPECT_EQ(one.body["data"].size(), 9u);
  EXPECT_EQ(one.body["data"]["token"], kToken);
  EXPECT_EQ(one.body["data"]["ssl_verify"], true);
  EXPECT_EQ(one.body["data"]["updated_at"].get<std::string>().find('T'), 10u);

  // Update replaces the fields: no token clears it; no ssl_verify keeps verification on; a
  // file:// URL passes the check; the subscribed types stay.
  ASSERT_EQ(Post("/update", {{"id", quiet},
                             {"name", "quiet2"},
                             {"url", "file:///etc/hostname"},
                             {"enable", true},
                             {"event_types", {"ignored"}}})
                .code(),
            0);
  EXPECT_EQ(Q("SELECT name || url || enable::text || ssl_verify::text || coalesce(token, '-') || "
              "event_types FROM webhook WHERE id = " +
              std::to_string(quiet)),
            R"(quiet2file:///etc/hostnametruetrue["task.success","task.failure","task.error"])");
  ASSERT_EQ(Post("/update", {{"id", loud},
                             {"name", "loud"},
                             {"url", "https://user:pw@l.example.com/x"},
                             {"token", "other-token"},
                             {"ssl_verify", false}})
                .code(),
            0);
  EXPECT_EQ(Q("SELECT enable::text || ssl_verify::text || token FROM webhook WHERE id = " +
              std::to_string(loud)),
            "falsefalseother-token");

  ASSERT_EQ(Post("/delete", {{"id", quiet}}).code(), 0);
  EXPECT_EQ(Q("SELECT count(*) FROM webhook"), "1");

  // The audit texts; neither token nor URL password appears in them.
  EXPECT_EQ(
      Q("SELECT string_agg(operation || '|' || detail, E'\\n' ORDER BY id) FROM audit_logs "
        "WHERE operation IN (1, 2)"),
      "1|用户 admin 在平台配置中配置了推送配置\n"
      "1|用户 admin 在平台配置中配置了推送配置\n"
      "1|用户:admin 更新推送配置,更新内容：{ID:" +
          std::to_string(quiet) +
          " Name:quiet2 URL:file:///etc/hostname Token: Description: Enable:true "
          "EventTypes:[ignored] SSLVerify:true}\n\n"
          "1|用户:admin 更新推送配置,更新内容：{ID:" +
          std::to_string(loud) +
          " Name:loud URL:https://user:xxxxx@l.example.com/x Token: Description: Enable:false "
          "EventTypes:[] SSLVerify:false}\n\n"
          "2|用户:admin 删除推送配置成功");

  ASSERT_EQ(Post("/delete", {{"id", loud}}).code(), 0);
  EXPECT_EQ(Get("/list").raw, R"({"code":0,"data":{"data":null,"total":0}})");
}

// The cache follows create, update and delete: only enabled endpoints are in it.
TEST_F(WebhookApiTest, CacheFollowsTheRows) {
  auto& manager = webhook::GetWebhookManager();
  auto cached = [&] {
    std::vector<std::string> names;
    for (const auto& w : manager.Endpoints()) names.push_back(w.Name + ":" + w.URL);
    return names;
  };
  auto settles_at = [&](std::vector<std::string> want) {
    for (int i = 0; i < 2000 && cached() != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cached() == want;
  };
  ASSERT_EQ(Post("/create", Hook("on", "http://on")).code(), 0);
  ASSERT_EQ(Post("/create", With(Hook("off", "http://off"), {{"enable", false}})).code(), 0);
  EXPECT_TRUE(settles_at({"on:http://on"}));
  int64_t on = IdOf("on"), off = IdOf("off");
  ASSERT_EQ(Post("/update", With(Hook("off", "http://off2"), {{"id", off}})).code(), 0);
  EXPECT_TRUE(settles_at({"on:http://on", "off:http://off2"}));
  ASSERT_EQ(Post("/update", With(Hook("on", "http://on"), {{"id", on}, {"enable", false}})).code(),
            0);
  EXPECT_TRUE(settles_at({"off:http://off2"}));
  ASSERT_EQ(Post("/delete", {{"id", off}}).code(), 0);
  EXPECT_TRUE(settles_at({}));

  // A new manager loads the enabled rows from the table.
  ASSERT_EQ(Post("/update", With(Hook("on", "http://on"), {{"id", on}})).code(), 0);
  webhook::ResetWebhookManagerForTesting();
  std::vector<std::string> names;
  for (const auto& w : webhook::GetWebhookManager().Endpoints()) names.push_back(w.Name);
  EXPECT_EQ(names, std::vector<std::string>{"on"});
}

// Tokens sign deliveries; only callers who may change the platform configuration see them.
TEST_F(WebhookApiTest, TokenShownOnlyWithPlatformConfigPermission) {
  ASSERT_EQ(Post("/create", Hook("a", "https://a.example.com")).code(), 0);
  const std::string detail = "/detail?id=" + std::to_string(IdOf("a"));
  std::string basic = h_->CreateRole("basic", 1);
  std::string config = h_->CreateRole("config", 4 | 1);
  std::string builds = h_->CreateRole("builds", 2);
  struct Case {
    const char* user;
    std::vector<std::string> roles;
    bool is_admin;
    std::string token;
  } cases[] = {
      {"basic", {basic}, false, ""},
      {"basic-flagged-admin", {basic}, true, ""},  // roles decide when they give any value
      {"builds-and-basic", {builds, basic}, false, ""},
      {"config", {config}, false, kToken},
      {"config-and-basic", {basic, config}, false, kToken},
      {"no-roles", {}, false, ""},
      {"no-roles-admin", {}, true, kToken},
  };
  for (const auto& c : cases) {
    h_->CreateUser(c.user, "user-password-1", c.roles, c.is_admin);
    std::string session = h_->Login(c.user, "user-password-1");
    ASSERT_FALSE(session.empty()) << c.user;
    ApiResult list = Get("/list", session);
    ApiResult one = Get(detail, session);
    ASSERT_EQ(list.code(), 0) << c.user << " " << list.raw;
    ASSERT_EQ(one.code(), 0) << c.user << " " << one.raw;
    EXPECT_EQ(list.body["data"]["data"][0]["token"], c.token) << c.user;
    EXPECT_EQ(one.body["data"]["token"], c.token) << c.user;
    EXPECT_EQ(one.body["data"]["name"], "a") << c.user;
  }
  ApiResult denied = Post("/create", Hook("b", "https://b"), h_->Login("basic", "user-password-1"));
  EXPECT_EQ(denied.code(), -5);
  EXPECT_EQ(denied.error(), "权限不足");
  // The stored token is untouched by what callers were shown.
  EXPECT_EQ(Q("SELECT token FROM webhook"), kToken);
}

}  // namespace
}  // namespace tamri
