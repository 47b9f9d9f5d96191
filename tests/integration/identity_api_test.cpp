/*
 * Runs the HTTP API against a real PostgreSQL database and checks login, sessions, roles, users
 * and the audit log. The fixture builds a fresh ApiHarness for each test, which holds the database
 * and a logged-in admin, so no test sees rows left by another. A test sends requests, compares the
 * code and message of the JSON envelope, and often reads the audit text straight from the
 * database. Tests that replace the signing key share it with the running service and must use
 * tokens signed after that change.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/strings.h"
#include "services/audit/audit_service.h"
#include "services/auth/auth_service.h"
#include "services/auth/jwt.h"
#include "services/role/role_service.h"
#include "support/api_harness.h"

namespace tamri {
namespace {

using nlohmann::json;
using testing::ApiHarness;
using testing::ApiResult;

// h_ is the only state of a test. Everything a test creates lives in its harness, so role and user
// names such as "basic" may be reused from one test to the next.
class IdentityApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    h_ = std::make_unique<ApiHarness>();
  }
  // Resetting an empty pointer does nothing, so this also holds when SetUp ended before the
  // harness was made.
  void TearDown() override { h_.reset(); }
  // Joins all audit rows in id order into one text, each as operation number, colon and detail.
  // Tests search it for pieces such as "4:用户登录成功", which pins the operation together with its
  // wording. A detail may itself hold line breaks, so a line of the result is not necessarily one
  // row.
  std::string Audits() {
    return h_->db().Query("SELECT string_agg(operation || ':' || detail, E'\\n' ORDER BY id) FROM audit_logs");
  }
  std::unique_ptr<ApiHarness> h_;
};

// Whole seconds since the epoch, the unit of the time claims in a token. The fraction is dropped,
// so two calls in a row can differ by one when a second ends between them.
int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); }

TEST_F(IdentityApiTest, PublicEndpointsEnvelopeAndPlain404) {
  ApiResult info = h_->Get("/api/v1/platform/info", "");
  EXPECT_EQ(info.status, 200);
  // The raw text is compared, not the parsed JSON, so the order of the fields and the absence of
  // an error field on success are part of the check.
  EXPECT_EQ(info.raw, R"({"code":0,"data":{"platform_type":"legacy"}})");
  EXPECT_EQ(h_->Get("/api/v1/platform/version", "").code(), 0);
  // A known path called with the wrong method answers like an unknown one: status 404 and no JSON
  // envelope, so neither a 405 nor an error code is expected.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/nowhere"}, {"POST", "/api/v1/platform/info"}, {"DELETE", "/api/v1/role/list"}}) {
    ApiResult r = h_->Call(method, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.body.is_null()) << r.raw;
  }
}

TEST_F(IdentityApiTest, LoginCookieAndAuditRecords) {
  ApiResult ok = h_->Call("POST", "/api/v1/auth/login", "", "",
                          {{"Authorization", "Basic " + Base64Encode("admin:admin-password-1")}});
  ASSERT_EQ(ok.code(), 0) << ok.raw;
  EXPECT_EQ(ok.body["data"]["uuid"], h_->admin_uuid);
  EXPECT_EQ(ok.body["data"]["is_admin"], true);
  std::string cookie = ok.resp.Header("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("token=")) << cookie;
  for (const char* attr : {"Path=/", "Max-Age=3600", "Secure", "SameSite=Strict"})
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr;
  // Adding HttpOnly would hide the cookie from scripts in the page, so its absence is part of what
  // clients see.
  EXPECT_EQ(cookie.find("HttpOnly"), std::string::npos);

  ApiResult none = h_->Call("POST", "/api/v1/auth/login");
  EXPECT_EQ(none.code(), -2);
  EXPECT_EQ(none.error(), "缺少认证信息");
  ApiResult bad = h_->Call("POST", "/api/v1/auth/login", "", "",
                           {{"Authorization", "Basic " + Base64Encode("admin:wrong")}});
  EXPECT_EQ(bad.code(), -2);
  EXPECT_EQ(bad.error(), "用户名或密码错误");
  // The three logins above leave three different records. Only the one with a readable
  // Authorization header can name the user it was tried for; the one without a header records just
  // the client IP.
  std::string audits = Audits();
  EXPECT_NE(audits.find("4:用户登录成功，客户端IP：127.0.0.1"), std::string::npos) << audits;
  EXPECT_NE(audits.find("4:非法访问：缺少认证信息，客户端IP：127.0.0.1"), std::string::npos);
  EXPECT_NE(audits.find("4:非法访问：用户名或密码错误，客户端IP：127.0.0.1，用户名：admin"), std::string::npos);
  // Refused logins are stored under the all-zero UUID and listed as an unknown user.
  ApiResult list = h_->Get("/api/v1/audit/list?page=1&page_size=100&operation=4", h_->admin_token);
  ASSERT_EQ(list.code(), 0) << list.raw;
  // One matching entry is enough, since the list also holds logins by known users.
  bool unknown = false;
  for (const auto& e : list.body["data"]["data"]) unknown |= e["name"] == "未知用户";
  EXPECT_TRUE(unknown);
}

TEST_F(IdentityApiTest, SessionMiddlewareRejections) {
  std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auth::SetSigningKeyForTesting(key);
  // Only the expiry and the key vary. The two times after the expiry lie 10 seconds in the past,
  // so a refusal cannot come from a token that is not valid yet.
  auto sign = [&](int64_t exp, const std::string& k) {
    auth::UserClaims c{h_->admin_uuid, "admin", "admin", true, false, false, exp, Now() - 10, Now() - 10};
    return auth::SignToken(c, k);
  };
  // The trailing dot leaves an empty third segment. The token thus has the right number of
  // segments and is refused for its algorithm, not as malformed.
  std::string none_alg = Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                         Base64UrlEncode(json{{"uuid", h_->admin_uuid}, {"username", "admin"}, {"exp", Now() + 600}}.dump()) + ".";
  // Puts another header in front of the payload and signature of a properly signed token. The two
  // calls to sign need not return the same token: the second one only supplies the position of the
  // first dot, which depends on the header alone. The signature does not fit the new header
  // either, so the expected message shows that the algorithm is checked before the signature.
  std::string hs512 = Base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})") + "." +
                      sign(Now() + 600, key).substr(sign(Now() + 600, key).find('.') + 1);
  struct Case {
    std::string token;
    std::string want;
  };
  // Each token fails for one intended reason and has its own message. An expiry only 5 seconds ago
  // is already refused, so there is no grace period of that length, and "abc" has no dots and
  // therefore a single segment.
  std::vector<Case> cases = {
      {"", "未登录或登录已过期"},
      {sign(Now() + 600, std::string(64, 'f')), "token signature is invalid: signature is invalid"},
      {none_alg, "token is unverifiable: error while executing keyfunc: 签名方法错误"},
      {hs512, "token is unverifiable: error while executing keyfunc: 签名方法错误"},
      {sign(Now() - 5, key), "token has invalid claims: token is expired"},
      {"abc", "token is malformed: token contains an invalid number of segments"},
  };
  for (const auto& c : cases) {
    ApiResult r = h_->Get("/api/v1/role/list", c.token);
    EXPECT_EQ(r.code(), -2) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
  // A deleted user's valid token stops working.
  std::string bob = h_->CreateUser("bob", "bob-password", {role::kSuperAdminUUID});
  std::string bob_token = h_->Login("bob", "bob-password");
  // Logs in again because h_->admin_token was issued before the signing key was replaced above.
  // Bob's token is likewise newer than the key, so after the deletion only the lookup of the user
  // can refuse it.
  std::string admin = h_->Login("admin", "admin-password-1");
  ASSERT_EQ(h_->Post("/api/v1/user/delete", {{"uuid", bob}}, admin).code(), 0);
  EXPECT_EQ(h_->Get("/api/v1/role/list", bob_token).error(), "用户不存在");
}

TEST_F(IdentityApiTest, LogoutBlacklistsTheToken) {
  std::string token = h_->Login("admin", "admin-password-1");
  ApiResult out = h_->Post("/api/v1/auth/logout", json::object(), token);
  ASSERT_EQ(out.code(), 0);
  EXPECT_TRUE(out.body["data"].is_null());
  EXPECT_NE(out.resp.Header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  // The token is still correctly signed and far from its expiry, so this refusal can only come
  // from the logout. Its message also differs from the one for a request without any token.
  ApiResult after = h_->Get("/api/v1/role/list", token);
  EXPECT_EQ(after.code(), -2);
  EXPECT_EQ(after.error(), "登录已过期");
  EXPECT_NE(Audits().find("4:用户注销成功，客户端IP：127.0.0.1"), std::string::npos);
}

TEST_F(IdentityApiTest, RefreshInLastMinutesOnceWithAllowList) {
  std::string key(64, 'a');
  auth::SetSigningKeyForTesting(key);
  // An old session with 240 seconds left, which is late enough to be refreshed. Both flags after
  // the admin flag are set on purpose: the checks below want them cleared in the new token.
  auth::UserClaims c{h_->admin_uuid, "admin", "admin", true, true, true, Now() + 240, Now() - 3000, Now() - 3000};
  std::string old = auth::SignToken(c, key);
  // Two requests at once with the old token: both pass.
  auto a = std::async(std::launch::async, [&] { return h_->Get("/api/v1/role/list", old); });
  auto b = std::async(std::launch::async, [&] { return h_->Get("/api/v1/role/list", old); });
  ApiResult ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.code(), 0);
  EXPECT_EQ(rb.code(), 0);
  // Either request may win the refresh, so the test counts the new tokens instead of expecting one
  // from a particular request. Two would mean that the requests had not been kept apart, and none
  // that the refresh did not happen.
  int refreshed = (ra.SetToken() ? 1 : 0) + (rb.SetToken() ? 1 : 0);
  EXPECT_EQ(refreshed, 1);
  std::string fresh = ra.SetToken() ? *ra.SetToken() : *rb.SetToken();
  auto parsed = auth::ParseToken(fresh, key, true, Now());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->IsOauth);
  EXPECT_FALSE(parsed->PendingSignup);
  // A refreshed token gets the full 3600 seconds again, not the rest of the old one. The 10
  // seconds of slack cover the time that passed since it was issued.
  EXPECT_GE(parsed->ExpiresAt, Now() + 3590);
  // A later request with the old token passes without another refresh.
  ApiResult again = h_->Get("/api/v1/role/list", old);
  EXPECT_EQ(again.code(), 0);
  EXPECT_FALSE(again.SetToken().has_value());
}

// Sessions opened in the same second are distinct: every token carries its own random id, so a
// logout ends only its own session and a refresh never hands out a logged-out token.
TEST_F(IdentityApiTest, SessionsOfOneSecondAreDistinct) {
  std::string key(64, 'b');
  auth::SetSigningKeyForTesting(key);
  // The two tokens below are made from the same user and usually within the same second, so their
  // other claims can be identical and only the random id is sure to tell them apart.
  auth::TokenUser admin{h_->admin_uuid, "admin", "admin", true};
  auto a = auth::GenerateToken(admin, false, false);
  auto b = auth::GenerateToken(admin, false, false);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto ca = auth::ParseToken(*a, key, true, Now());
  auto cb = auth::ParseToken(*b, key, true, Now());
  ASSERT_TRUE(ca && cb);
  for (const auto* c : {&*ca, &*cb}) {
    EXPECT_EQ(c->TokenID.size(), 32u);
    EXPECT_EQ(c->TokenID.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(c->UUID, h_->admin_uuid);
    EXPECT_EQ(c->ExpiresAt - c->IssuedAt, 3600);
  }
  EXPECT_NE(ca->TokenID, cb->TokenID);

  // Logging out one browser leaves the other session of the same second alone.
  ASSERT_EQ(h_->Post("/api/v1/auth/logout", json::object(), *a).code(), 0);
  EXPECT_EQ(h_->Get("/api/v1/role/list", *a).error(), "登录已过期");
  EXPECT_EQ(h_->Get("/api/v1/role/list", *b).code(), 0);

  // A refresh in the same second as a logout: the new token is not the logged-out one.
  bool same_second = false;
  // The case needs the logout and the refresh within one second of the clock, which a single try
  // can miss. Each try notes the second at its start and compares it after the refresh; up to five
  // tries are made.
  for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
    int64_t second = Now();
    auto gone = auth::GenerateToken(admin, false, false);
    ASSERT_TRUE(gone);
    ASSERT_EQ(h_->Post("/api/v1/auth/logout", json::object(), *gone).code(), 0);
    // Two tries can build these claims in the same second, when the clock moved on during the
    // first try before it got here. Subtracting the attempt keeps them different, 3000 seconds
    // back and then 3001. Without it the second try could present the token that was already
    // refreshed, and that one gets no new token, as RefreshInLastMinutesOnceWithAllowList shows.
    auth::UserClaims old_claims{h_->admin_uuid,
                                "admin",
                                "admin",
                                true,
                                false,
                                false,
                                Now() + 240,
                                Now() - 3000 - attempt,
                                Now() - 3000 - attempt};
    ApiResult r = h_->Get("/api/v1/role/list", auth::SignToken(old_claims, key));
    same_second = Now() == second;
    EXPECT_EQ(r.code(), 0) << r.raw;
    ASSERT_TRUE(r.SetToken().has_value());
    EXPECT_NE(*r.SetToken(), *gone);
    ApiResult next = h_->Get("/api/v1/role/list", *r.SetToken());
    EXPECT_EQ(next.code(), 0) << next.raw;
  }
  // Fails when no try stayed within one second, so the test cannot pass without having met the
  // case it is about.
  EXPECT_TRUE(same_second);
}

// Text a database column cannot hold is refused at binding (-1) instead of being cut short at a
// NUL or failing in the database, and a refused login quoting such a name is still audited.
TEST_F(IdentityApiTest, UnstorableTextIsRefusedAndRefusedLoginsAreAudited) {
  // The length 8 is needed: built from the literal alone, the string would end at the NUL and the
  // request would carry the valid name "nul".
  ApiResult nul = h_->Call("POST", "/api/v1/user/create",
                           json{{"username", std::string("nul\0user", 8)},
                                {"password", "nul-password"},
                                {"name", "n"},
                                {"email", "n@example.com"},
                                {"roles", {role::kSuperAdminUUID}}}
                               .dump(),
                           h_->admin_token);
  EXPECT_EQ(nul.code(), -1) << nul.raw;
  // The pattern also finds a user stored under the shortened name "nul", not just one with the
  // full name.
  EXPECT_EQ(h_->db().Query("SELECT count(*) FROM users WHERE username LIKE 'nul%'"), "0");
  // %ff decodes to a byte that is never valid in UTF-8, and %00 to a NUL behind an otherwise
  // harmless text. The checks compare only the start of the message, because the field named after
  // it differs between the two.
  for (const char* path : {"/api/v1/audit/list?page=1&page_size=10&uuid=%ff",
                           "/api/v1/audit/list?page=1&page_size=10&start_time=2025%00"}) {
    ApiResult r = h_->Get(path, h_->admin_token);
    EXPECT_EQ(r.code(), -1) << path << " " << r.raw;
    EXPECT_TRUE(r.error().starts_with("参数错误: invalid text in GetAuditLogRequest.")) << r.raw;
  }
  ApiResult login = h_->Call("POST", "/api/v1/auth/login", "", "",
                             {{"Authorization", "Basic " + Base64Encode("bad\xff name:whatever")}});
  EXPECT_EQ(login.code(), -2);
  EXPECT_EQ(login.error(), "用户名或密码错误");
  // The caller gets the same answer as for any wrong password. In the audit record the invalid
  // byte has become the replacement character U+FFFD, three bytes in UTF-8, because the column
  // could not hold the name as it was sent.
  EXPECT_NE(Audits().find(
                "4:非法访问：用户名或密码错误，客户端IP：127.0.0.1，用户名：bad\xEF\xBF\xBD name"),
            std::string::npos)
      << Audits();
  // A password with a NUL is not cut short to a shorter password that would match.
  ApiResult cut = h_->Call(
      "POST", "/api/v1/auth/login", "", "",
      {{"Authorization", "Basic " + Base64Encode(std::string("admin:admin-password-1\0x", 24))}});
  // The 24 bytes are the 22 of the correct "admin:admin-password-1", a NUL and an x. Code that
  // stopped at the NUL would see the right password and answer 0.
  EXPECT_EQ(cut.code(), -2) << cut.raw;
}

TEST_F(IdentityApiTest, PermissionBits) {
  // Permissions are a sum of bits. 1 is the basic permission that a role must have, and 17 is 16 +
  // 1. Since 1 alone is refused for /user/list below, it is the 16 that lets the second user in.
  std::string basic_role = h_->CreateRole("basic", 1);
  std::string audit_role = h_->CreateRole("auditor", 17);
  h_->CreateUser("basic", "basic-password", {basic_role});
  h_->CreateUser("auditor", "audit-password", {audit_role});
  // Users without roles: only the is_admin flag decides.
  h_->db().Query("INSERT INTO users (uuid, username, name, password, is_admin, created_at, updated_at) "
                 "SELECT '11111111-1111-4111-8111-111111111111', 'flagged', 'flagged', password, true, now(), now() FROM users WHERE username='admin'");
  // Both inserted users copy the stored password of the admin, so they log in with
  // admin-password-1. They are written by SQL because the API refuses to create a user without a
  // role.
  h_->db().Query("INSERT INTO users (uuid, username, name, password, is_admin, created_at, updated_at) "
                 "SELECT '22222222-2222-4222-8222-222222222222', 'plain', 'plain', password, false, now(), now() FROM users WHERE username='admin'");
  struct Case {
    std::string user, password;
    int want_code;
    std::string want_error;
  };
  for (const auto& c : std::vector<Case>{{"basic", "basic-password", -5, "权限不足"},
                                         {"auditor", "audit-password", 0, ""},
                                         {"flagged", "admin-password-1", 0, ""},
                                         {"plain", "admin-password-1", -5, "权限不足，需要管理员权限"}}) {
    std::string token = h_->Login(c.user, c.password);
    ASSERT_FALSE(token.empty()) << c.user;
    ApiResult r = h_->Get("/api/v1/user/list", token);
    EXPECT_EQ(r.code(), c.want_code) << c.user << r.raw;
    EXPECT_EQ(r.error(), c.want_error) << c.user;
  }
  ApiResult perm = h_->Get("/api/v1/user/permissions?uuid=" + h_->admin_uuid, h_->admin_token);
  // 31 is 16 + 8 + 4 + 2 + 1, all five bits. It is sent as a text, not as a number.
  EXPECT_EQ(perm.raw, R"({"code":0,"data":"31"})");
}

TEST_F(IdentityApiTest, RoleRulesInOrder) {
  struct Case {
    json body;
    int code;
    std::string error;
  };
  // The cases run in this order on one database. Permission 32 is the first value above the range
  // and 2 is within it but lacks the basic bit; 0 breaks both rules and is reported as out of
  // range, so the range is checked first. The last case needs the role made by the one before it.
  std::vector<Case> cases = {
      {json{{"desc", "x"}, {"permission", "3"}}, -1, "角色名称长度必须在1-255个字符之间"},
      {json{{"name", std::string(256, 'n')}, {"permission", "3"}}, -1, "角色名称长度必须在1-255个字符之间"},
      {json{{"name", "r"}, {"permission", "abc"}}, -1, "权限值格式错误"},
      {json{{"name", "r"}, {"permission", "32"}}, -1, "角色权限值超出有效范围"},
      {json{{"name", "r"}, {"permission", "0"}}, -1, "角色权限值超出有效范围"},
      {json{{"name", "r"}, {"permission", "2"}}, -1, "角色必须拥有基本权限"},
      {json{{"name", "builders"}, {"desc", "构建"}, {"permission", "3"}}, 0, ""},
      {json{{"name", "builders"}, {"permission", "3"}}, -4, "角色名已存在"},
  };
  for (const auto& c : cases) {
    ApiResult r = h_->Post("/api/v1/role/create", c.body, h_->admin_token);
    EXPECT_EQ(r.code(), c.code) << c.body.dump();
    EXPECT_EQ(r.error(), c.error) << c.body.dump();
  }
  EXPECT_NE(Audits().find("8:管理员 admin 创建角色 builders，描述信息： 构建"), std::string::npos);

  ApiResult list = h_->Get("/api/v1/role/list?page=0&page_size=500", h_->admin_token);
  ASSERT_EQ(list.code(), 0);
  // The super-administrator role and "builders": the refused cases above must not have left a role
  // behind. Page 0 and a page size of 500 are accepted here.
  EXPECT_EQ(list.body["data"]["total"], 2);
  for (const auto& r : list.body["data"]["data"])
    if (r["uuid"] == role::kSuperAdminUUID) EXPECT_EQ(r["permission"], "31");

  const std::string super = role::kSuperAdminUUID;
  // Sending the value the role already has is no change and passes. 15 would take away the 16 bit
  // and is refused.
  EXPECT_EQ(h_->Post("/api/v1/role/update", {{"uuid", super}, {"permission", "31"}}, h_->admin_token).code(), 0);
  ApiResult lower = h_->Post("/api/v1/role/update", {{"uuid", super}, {"permission", "15"}}, h_->admin_token);
  EXPECT_EQ(lower.code(), -5);
  EXPECT_EQ(lower.error(), "超级管理员不允许修改权限");
  EXPECT_EQ(h_->Post("/api/v1/role/delete", {{"uuid", super}}, h_->admin_token).error(), "禁止删除超级管理员角色");
  ApiResult missing = h_->Post("/api/v1/role/delete", {{"uuid", "nope"}}, h_->admin_token);
  EXPECT_EQ(missing.code(), -3);
  std::string used = h_->CreateRole("used", 1);
  h_->CreateUser("holder", "holder-password", {used});
  ApiResult in_use = h_->Post("/api/v1/role/delete", {{"uuid", used}}, h_->admin_token);
  EXPECT_EQ(in_use.code(), -4);
  EXPECT_EQ(in_use.error(), "角色正在被用户使用，无法删除");
}

// An empty identifier or name is a rule on the bound value with its own message; only a body
// that does not bind (a number where a text belongs) answers as a binding failure.
TEST_F(IdentityApiTest, EmptyValuesAnswerTheirRules) {
  // The body is kept as text so that values of a wrong type reach the server unchanged. All cases
  // answer -1, but the wording for a body that does not bind depends on the route: with a prefix,
  // as the bare JSON error, or as a fixed sentence for /role/delete.
  struct Case {
    const char* path;
    std::string body;
    std::string error;
  } cases[] = {
      {"/role/create", R"({"name": "", "permission": "3"})", "角色名称长度必须在1-255个字符之间"},
      {"/role/create", R"({"name": 5, "permission": "3"})",
       "参数错误: json: cannot unmarshal number into Go struct field CreateRoleRequest.name of type string"},
      {"/role/delete", R"({"uuid": ""})", "角色UUID不能为空"},
      {"/role/delete", "{}", "角色UUID不能为空"},
      {"/role/delete", R"({"uuid": 5})", "无效的角色ID"},
      {"/role/update", R"({"uuid": "", "name": "x"})", "角色UUID不能为空"},
      {"/role/update", R"({"uuid": 5})",
       "json: cannot unmarshal number into Go struct field UpdateRoleRequest.uuid of type string"},
      {"/user/delete", R"({"uuid": ""})", "用户ID不能为空"},
      {"/user/delete", "{}", "用户ID不能为空"},
      {"/user/delete", R"({"uuid": 5})",
       "参数错误: json: cannot unmarshal number into Go struct field DeleteUserRequest.uuid of type string"},
      {"/user/create",
       json{{"username", "e1"}, {"password", ""}, {"name", "N"}, {"roles", {role::kSuperAdminUUID}}}.dump(),
       "密码长度必须在8-255个字符之间"},
      {"/user/create", json{{"username", "e1"}, {"password", "12345678"}, {"name", "N"}}.dump(),
       "新用户需要至少绑定一个角色"},
      {"/user/reset_password", json{{"user_uuid", h_->admin_uuid}, {"password", ""}}.dump(),
       "密码长度必须在8-255个字符之间"},
      {"/user/change_password", json{{"uuid", h_->admin_uuid}, {"new_pwd", ""}}.dump(),
       "新密码长度必须在8-255个字符之间"},
  };
  for (const auto& c : cases) {
    ApiResult r = h_->Call("POST", std::string("/api/v1") + c.path, c.body, h_->admin_token);
    EXPECT_EQ(r.code(), -1) << c.path << " " << c.body << " " << r.raw;
    EXPECT_EQ(r.error(), c.error) << c.path << " " << c.body;
  }
}

TEST_F(IdentityApiTest, UserRulesInOrder) {
  const std::string super = role::kSuperAdminUUID;
  // Fills in a valid name and email, so that a case can fail only through the three values it
  // passes.
  auto body = [&](std::string name, std::string pw, json roles) {
    return json{{"username", name}, {"password", pw}, {"name", "N"}, {"email", "a@b.c"}, {"roles", roles}};
  };
  struct Case {
    json body;
    int code;
    std::string error;
  };
  // 7 and 256 characters lie just outside the allowed 8 to 255. A password of 73 characters passes
  // that rule and fails later, at bcrypt's limit of 72 bytes, hence -4 instead of -1. The last two
  // bodies are equal: the first creates u1 and the second meets it.
  std::vector<Case> cases = {
      {body("u1", "1234567", json::array({super})), -1, "密码长度必须在8-255个字符之间"},
      {body("u1", std::string(256, 'p'), json::array({super})), -1, "密码长度必须在8-255个字符之间"},
      {body("u1", "12345678", json::array({"missing-role"})), -1, "用户绑定角色无效"},
      {body("u1", "12345678", json::array()), -1, "新用户需要至少绑定一个角色"},
      {json{{"username", "u1"}, {"password", "12345678"}, {"name", "N"}, {"email", "bad"}, {"roles", {super}}}, -1, "邮箱格式不正确"},
      {body("u1", std::string(73, 'p'), json::array({super})), -4, "账户创建失败: bcrypt: password length exceeds 72 bytes"},
      {body("u1", "12345678", json::array({super})), 0, ""},
      {body("u1", "12345678", json::array({super})), -4, "账户创建失败: 账户已存在"},
  };
  for (const auto& c : cases) {
    ApiResult r = h_->Post("/api/v1/user/create", c.body, h_->admin_token);
    EXPECT_EQ(r.code(), c.code) << c.body.dump() << r.raw;
    EXPECT_EQ(r.error(), c.error);
  }
  std::string u1 = h_->db().Query("SELECT uuid FROM users WHERE username='u1'");
  EXPECT_NE(Audits().find("3:管理员 admin 创建账户 u1，新账户姓名 N"), std::string::npos);
  // A deleted name can never be used again.
  ASSERT_EQ(h_->Post("/api/v1/user/delete", {{"uuid", u1}}, h_->admin_token).code(), 0);
  EXPECT_EQ(h_->Post("/api/v1/user/create", body("u1", "12345678", json::array({super})), h_->admin_token).error(),
            "账户创建失败: 存在历史同用户名账户，禁止添加");
  // To the API the account is gone, so a second deletion finds nothing, although its name stays
  // taken.
  EXPECT_EQ(h_->Post("/api/v1/user/delete", {{"uuid", u1}}, h_->admin_token).code(), -3);
  // The admin is the only super-administrator at this point too, but the rule about one's own
  // account answers first. Reaching the other rule takes a different caller, the manager below.
  EXPECT_EQ(h_->Post("/api/v1/user/delete", {{"uuid", h_->admin_uuid}}, h_->admin_token).error(), "禁止删除当前登录账户");

  // The only super-administrator can neither be deleted nor lose the role.
  std::string other_role = h_->CreateRole("other", 9);
  std::string manager = h_->CreateUser("manager", "manager-password", {other_role});
  std::string mtoken = h_->Login("manager", "manager-password");
  ApiResult del = h_->Post("/api/v1/user/delete", {{"uuid", h_->admin_uuid}}, mtoken);
  EXPECT_EQ(del.code(), -4);
  EXPECT_EQ(del.error(), "删除账户失败: 需至少保留一个绑定超级管理员角色的用户");
  ApiResult demote = h_->Post("/api/v1/user/update", {{"uuid", h_->admin_uuid}, {"roles", {other_role}}}, mtoken);
  EXPECT_EQ(demote.error(), "更新账户信息失败: 需至少保留一个绑定超级管理员角色的用户");
  // Renaming to a taken name is refused.
  ApiResult rename = h_->Post("/api/v1/user/update", {{"uuid", manager}, {"username", "admin"}}, h_->admin_token);
  EXPECT_EQ(rename.code(), -1);
  EXPECT_EQ(rename.error(), "账户名已存在");
  ApiResult upd = h_->Post("/api/v1/user/update", {{"uuid", manager}, {"name", "Boss"}, {"roles", {super}}}, h_->admin_token);
  ASSERT_EQ(upd.code(), 0) << upd.raw;
  EXPECT_NE(Audits().find("3:管理员 admin 更新账户基本信息如下：\n姓名: manager -> Boss\n更新绑定角色"), std::string::npos)
      << Audits();

  // Details of another user need the user-management bit.
  std::string basic_role = h_->CreateRole("basic", 1);
  h_->CreateUser("viewer", "viewer-password", {basic_role});
  std::string vtoken = h_->Login("viewer", "viewer-password");
  ApiResult denied = h_->Get("/api/v1/user/detail?uuid=" + h_->admin_uuid, vtoken);
  EXPECT_EQ(denied.code(), -5);
  EXPECT_EQ(denied.error(), "权限不足，只能查看自己的用户详情");
  EXPECT_NE(Audits().find("4:越权操作：用户 viewer 尝试查看其他用户详情，已拒绝！请求客户端IP：127.0.0.1"), std::string::npos);
  ApiResult detail = h_->Get("/api/v1/user/detail?uuid=" + h_->admin_uuid, h_->admin_token);
  ASSERT_EQ(detail.code(), 0);
  EXPECT_FALSE(detail.body["data"].contains("password"));
  EXPECT_EQ(detail.body["data"]["roles"], json::array({super}));
}

TEST_F(IdentityApiTest, PasswordsAndProfile) {
  // This token was issued before the password change and is used again after it: the session
  // outlives the new password.
  std::string token = h_->admin_token;
  EXPECT_EQ(h_->Post("/api/v1/user/change_password", {{"uuid", h_->admin_uuid}, {"new_pwd", "new-password-1"}}, token).error(),
            "需提供旧密码");
  ApiResult wrong = h_->Post("/api/v1/user/change_password",
                             {{"uuid", h_->admin_uuid}, {"new_pwd", "new-password-1"}, {"old_pwd", "nope-nope"}}, token);
  EXPECT_EQ(wrong.code(), -5);
  EXPECT_EQ(wrong.error(), "修改密码失败: 旧密码不正确");
  ApiResult ok = h_->Post("/api/v1/user/change_password",
                          {{"uuid", h_->admin_uuid}, {"new_pwd", "new-password-1"}, {"old_pwd", "admin-password-1"}}, token);
  ASSERT_EQ(ok.code(), 0);
  EXPECT_FALSE(h_->Login("admin", "new-password-1").empty());

  ApiResult info = h_->Post("/api/v1/user/update_info", {{"username", "root"}, {"name", "Root"}}, token);
  ASSERT_EQ(info.code(), 0) << info.raw;
  // The token carries the username and the name, so a profile change has to hand out a new one;
  // otherwise the client would go on showing the old values.
  ASSERT_TRUE(info.SetToken().has_value());
  std::string payload;
  // Index 1 is the payload, the middle one of the three segments separated by dots.
  ASSERT_TRUE(Base64UrlDecode(Split(*info.SetToken(), '.')[1], &payload));
  auto claims = json::parse(payload);
  EXPECT_EQ(claims["username"], "root");
  EXPECT_EQ(claims["name"], "Root");
  EXPECT_NE(Audits().find("3:用户 admin 更新账户基本信息如下：\n账户名: admin -> root\n姓名: admin -> Root\n"), std::string::npos);
}

TEST_F(IdentityApiTest, AuditListFiltersAndDelete) {
  ApiResult bad_op = h_->Get("/api/v1/audit/list?page=1&page_size=10&operation=9", h_->admin_token);
  EXPECT_EQ(bad_op.error(), "无效的操作类型: 9");
  ApiResult missing_page = h_->Get("/api/v1/audit/list?page_size=10", h_->admin_token);
  EXPECT_EQ(missing_page.code(), -1);
  EXPECT_NE(missing_page.error().find("'Page' failed on the 'required' tag"), std::string::npos);
  ApiResult order = h_->Get("/api/v1/audit/list?page=1&page_size=10&start_time=2025-01-02%2000:00:00&end_time=2025-01-01%2000:00:00", h_->admin_token);
  EXPECT_EQ(order.error(), "开始时间不能大于结束时间");
  ApiResult bad_time = h_->Get("/api/v1/audit/list?page=1&page_size=10&start_time=yesterday", h_->admin_token);
  EXPECT_EQ(bad_time.code(), -1);
  EXPECT_TRUE(bad_time.error().starts_with("开始时间格式错误: ")) << bad_time.error();
  // Start and end may be equal; only a start after the end is refused. An empty result has null as
  // its data, not an empty list, and a client must be ready for that.
  ApiResult none = h_->Get("/api/v1/audit/list?page=1&page_size=10&start_time=2000-01-01%2000:00:00&end_time=2000-01-01%2000:00:00", h_->admin_token);
  EXPECT_EQ(none.raw, R"({"code":0,"data":{"data":null,"total":0}})");
  ApiResult list = h_->Get("/api/v1/audit/list?page=1&page_size=10&uuid=" + h_->admin_uuid, h_->admin_token);
  ASSERT_EQ(list.code(), 0);
  ASSERT_GE(list.body["data"]["total"].get<int>(), 1);
  auto first = list.body["data"]["data"][0];
  EXPECT_EQ(first["operation"], "用户访问记录");
  EXPECT_EQ(first["name"], "admin");
  // 19 characters is the length of a time written like 2025-01-02 00:00:00, the form the filters
  // above take, so there are no fractions and no zone.
  EXPECT_EQ(first["time"].get<std::string>().size(), 19u);
  int64_t id = first["id"];
  EXPECT_EQ(h_->Get("/api/v1/audit/delete?id=" + std::to_string(id), h_->admin_token).code(), 0);
  ApiResult again = h_->Get("/api/v1/audit/delete?id=" + std::to_string(id), h_->admin_token);
  EXPECT_EQ(again.code(), -3);
  EXPECT_EQ(again.error(), "审计日志不存在");
  ApiResult ops = h_->Get("/api/v1/audit/operation", h_->admin_token);
  EXPECT_EQ(ops.body["data"]["data"]["角色信息变更"], 8);
  // The operations are numbered up to 8, which is why 9 serves as the invalid value at the start
  // of this test.
  EXPECT_EQ(ops.body["data"]["data"].size(), 8u);
}

TEST(AuditDetailLimitTest, ExactlyLimitStoredOneMoreRefused) {
  TAMRI_REQUIRE_POSTGRES();
  // AddAuditLog is called directly, without a request. The harness is there to provide the
  // database it writes to, and an empty user id is accepted.
  ApiHarness h;
  EXPECT_TRUE(audit::AddAuditLog("", 1, std::string(1024, 'x')).has_value());
  EXPECT_EQ(audit::AddAuditLog("", 1, std::string(1025, 'x')).error().message(), "操作详情过长");
  EXPECT_EQ(audit::AddAuditLog("", 1, "").error().message(), "操作详情不能为空");
}

TEST(TrustedProxyTest, ForwardedForOnlyFromTrustedPeers) {
  TAMRI_REQUIRE_POSTGRES();
  // Each round starts a harness of its own, since the trusted ranges are given when it is built. A
  // login without credentials is the shortest way to an audit record that quotes the client IP.
  // The test connects over loopback, so the header counts only when that range is trusted, and the
  // record must hold one of the two addresses and not the other.
  for (bool trusted : {false, true}) {
    ApiHarness::Options opts;
    if (trusted) opts.trusted_proxies = {"127.0.0.0/8"};
    ApiHarness h(opts);
    h.Call("POST", "/api/v1/auth/login", "", "", {{"X-Forwarded-For", "203.0.113.9"}});
    std::string audits = h.db().Query("SELECT string_agg(detail, ',') FROM audit_logs WHERE detail LIKE '%缺少认证信息%'");
    EXPECT_NE(audits.find(trusted ? "203.0.113.9" : "127.0.0.1"), std::string::npos) << audits;
    EXPECT_EQ(audits.find(trusted ? "127.0.0.1" : "203.0.113.9"), std::string::npos) << audits;
  }
}

}  // namespace
}  // namespace tamri
