#include <gtest/gtest.h>

#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "platform/platform.h"
#include "services/customconfig/customconfig_service.h"
#include "services/imagesign/imagesign_service.h"
#include "services/registry/registry_service.h"
#include "support/api_harness.h"

namespace tamri {
namespace {

using nlohmann::json;
using testing::ApiHarness;
using testing::ApiResult;

ApiResult Upload(const ApiHarness& h, const std::string& field, const std::string& filename,
                 const std::string& content, const std::string& token) {
  const std::string boundary = "XbOuNdArYx";
  httpclient::Request req;
  req.method = "POST";
  req.url = h.base_url() + "/api/v1/signature/upload";
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                 {"Cookie", "token=" + token}};
  req.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
             "\"; filename=\"" + filename + "\"\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  ApiResult out;
  auto r = httpclient::Client().Do(req);
  if (!r) throw std::runtime_error(r.error().message());
  out.raw = r->body;
  out.body = json::parse(r->body, nullptr, false);
  if (out.body.is_discarded()) out.body = nullptr;
  return out;
}

class PlatformConfigApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    ApiHarness::Options opts;
    opts.before_start = [] {
      Config& cfg = GetConfig();
      cfg.Http->Type = "legacy";
      cfg.Http->MaxSignatureUploadBytes = 2048;
      cfg.Jenkins = JenkinsConfig{};
    };
    h_ = std::make_unique<ApiHarness>(opts);
  }
  void TearDown() override { h_.reset(); }
  std::string Q(const std::string& sql) { return h_->db().Query(sql); }
  std::string Misc(const std::string& key) {
    return Q("SELECT coalesce(max(value), '<none>') FROM misc WHERE key = '" + key + "'");
  }
  std::string Audits(int op) {
    return Q(
        "SELECT coalesce(string_agg(detail, '#' ORDER BY id), '') FROM audit_logs WHERE operation "
        "= " +
        std::to_string(op));
  }
  std::unique_ptr<ApiHarness> h_;
};

TEST_F(PlatformConfigApiTest, CustomSettings) {
  std::string captured;
  std::mutex mu;
  SetLogWriterForTesting([&](std::string_view l) {
    std::lock_guard lock(mu);
    captured += l;
  });
  ApiResult fresh = h_->Get("/api/v1/customconfig/get", h_->admin_token);
  EXPECT_EQ(fresh.code(), -4);
  EXPECT_EQ(fresh.error(), "获取镜像定制信息失败");
  auto off = customconfig::GetBaseImageCustomization();
  EXPECT_FALSE(off.AddLogo);
  EXPECT_EQ(off.ReleaseInfoContent, "");
  SetLogWriterForTesting(nullptr, LogLevel::Info);
  EXPECT_NE(captured.find("get misc key: CustomConfig_enable error: record not found"),
            std::string::npos);
  EXPECT_NE(captured.find("获取定制信息失败，判定为未开启定制信息功能"), std::string::npos)
      << captured;

  // Disabled: the stored values are kept, yet builds get no logo and no release text.
  json set = {{"is_enable", false},
              {"is_enable_logo", true},
              {"os_release", "NAME=\"Tamri OS\"\nVERSION=1"}};
  ASSERT_EQ(h_->Post("/api/v1/customconfig/set", set, h_->admin_token).code(), 0);
  EXPECT_EQ(Misc("CustomConfig_enable") + "|" + Misc("CustomConfig_enable_logo") + "|" +
                Misc("CustomConfig_os_release"),
            "false|true|NAME=\"Tamri OS\"\nVERSION=1");
  EXPECT_EQ(
      h_->Get("/api/v1/customconfig/get", h_->admin_token).raw,
      R"({"code":0,"data":{"is_enable":false,"is_enable_logo":true,"os_release":"NAME=\"Tamri OS\"\nVERSION=1"}})");
  EXPECT_FALSE(customconfig::GetBaseImageCustomization().AddLogo);
  EXPECT_EQ(customconfig::GetBaseImageCustomization().ReleaseInfoContent, "");
  EXPECT_EQ(Audits(1),
            "用户 admin 设置镜像定制信息配置，具体内容为：\n- 禁用镜像构建集成定制功能;\n"
            "- 启用镜像构建集成定制logo功能;\n- 设置镜像版本信息（os-release）为：\n"
            "NAME=\"Tamri OS\"\nVERSION=1\n");

  // Enabled, without a release text: it is stored empty.
  ASSERT_EQ(h_->Post("/api/v1/customconfig/set", {{"is_enable", true}, {"is_enable_logo", true}},
                     h_->admin_token)
                .code(),
            0);
  EXPECT_EQ(Misc("CustomConfig_os_release"), "");
  auto on = customconfig::GetBaseImageCustomization();
  EXPECT_TRUE(on.AddLogo);
  EXPECT_EQ(on.ReleaseInfoContent, "");

  // A boolean edited by hand to "TRUE" reads as false.
  Q("UPDATE misc SET value = 'TRUE' WHERE key = 'CustomConfig_enable'");
  EXPECT_EQ(h_->Get("/api/v1/customconfig/get", h_->admin_token).body["data"]["is_enable"], false);

  // A release text too long for an audit entry is saved without one.
  std::string long_text(1100, 'r');
  ASSERT_EQ(h_->Post("/api/v1/customconfig/set", {{"is_enable", true}, {"os_release", long_text}},
                     h_->admin_token)
                .code(),
            0);
  EXPECT_EQ(Misc("CustomConfig_os_release"), long_text);
  EXPECT_EQ(Q("SELECT count(*) FROM audit_logs WHERE operation = 1"), "2");

  // Binding failures, and a failing write that stops the save after the keys before it.
  ApiResult bad = h_->Post("/api/v1/customconfig/set", {{"is_enable", "yes"}}, h_->admin_token);
  EXPECT_EQ(bad.code(), -1);
  EXPECT_EQ(
      bad.error(),
      "json: cannot unmarshal string into Go struct field CustomConfig.is_enable of type bool");
  Q("ALTER TABLE misc ADD CONSTRAINT reject_test CHECK (value NOT LIKE 'reject%')");
  ApiResult partial =
      h_->Post("/api/v1/customconfig/set",
               {{"is_enable", false}, {"is_enable_logo", false}, {"os_release", "reject me"}},
               h_->admin_token);
  EXPECT_EQ(partial.code(), -4);
  EXPECT_EQ(partial.error(), "设置镜像定制信息失败");
  EXPECT_EQ(Misc("CustomConfig_enable") + "|" + Misc("CustomConfig_enable_logo") + "|" +
                Misc("CustomConfig_os_release"),
            "false|false|" + long_text);
  EXPECT_EQ(Q("SELECT count(*) FROM audit_logs WHERE operation = 1"), "2");

  std::string viewer_role = h_->CreateRole("viewer", 1);
  h_->CreateUser("viewer", "viewer-password-1", {viewer_role});
  EXPECT_EQ(h_->Get("/api/v1/customconfig/get", h_->Login("viewer", "viewer-password-1")).code(),
            -5);
}

TEST_F(PlatformConfigApiTest, SigningKey) {
  auto status = [&] { return h_->Get("/api/v1/signature/status", h_->admin_token).raw; };
  EXPECT_EQ(status(), R"({"code":0,"data":false})");
  EXPECT_FALSE(*imagesign::SigningAvailable());  // legacy: the switch decides

  ApiResult missing = Upload(*h_, "key", "cosign.key", "x", h_->admin_token);
  EXPECT_EQ(missing.code(), -1);
  EXPECT_EQ(missing.error(), "http: no such file");
  ApiResult not_form = h_->Post("/api/v1/signature/upload", {{"file", "x"}}, h_->admin_token);
  EXPECT_EQ(not_form.code(), -1);
  EXPECT_EQ(not_form.error(), "request Content-Type isn't multipart/form-data");
  ApiResult too_big = Upload(*h_, "file", "cosign.key", std::string(2049, 'k'), h_->admin_token);
  EXPECT_EQ(too_big.code(), -1);
  EXPECT_EQ(too_big.error(), "签名文件过大，最大允许 2048 字节");
  EXPECT_EQ(status(), R"({"code":0,"data":false})");

  // Even an empty file counts as an uploaded key.
  ASSERT_EQ(Upload(*h_, "file", "empty.key", "", h_->admin_token).code(), 0);
  EXPECT_EQ(status(), R"({"code":0,"data":true})");
  const std::string pem =
      "-----BEGIN ENCRYPTED SIGSTORE PRIVATE KEY-----\nabc\n-----END ENCRYPTED SIGSTORE PRIVATE "
      "KEY-----\n";
  ASSERT_EQ(Upload(*h_, "file", "cosign.key", pem, h_->admin_token).code(), 0);
  auto secret = GetPlatform()->Get("image-sign-key");
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ(**secret, (SecretData{{"image-sign-key", pem}}));
  EXPECT_EQ(Q("SELECT type FROM secret WHERE name = 'image-sign-key'"), "Opaque");
  EXPECT_EQ(Misc("image-sign-key"), "true");
  EXPECT_EQ(Audits(2),
            "用户 admin 更新镜像签名文件，上传文件名：empty.key#用户 admin "
            "更新镜像签名文件，上传文件名：cosign.key");

  GetConfig().Jenkins->CosignEnabled = true;
  EXPECT_TRUE(*imagesign::SigningAvailable());
  GetConfig().Http->Type = "cloud";
  GetConfig().Jenkins->CosignEnabled = false;
  EXPECT_TRUE(*imagesign::SigningAvailable());  // cloud: the uploaded key decides
  GetConfig().Jenkins->CosignKeyName = "other-key";
  EXPECT_EQ(status(), R"({"code":0,"data":false})");
  EXPECT_FALSE(*imagesign::SigningAvailable());

  std::string viewer_role = h_->CreateRole("viewer", 1);
  h_->CreateUser("viewer", "viewer-password-1", {viewer_role});
  std::string viewer = h_->Login("viewer", "viewer-password-1");
  EXPECT_EQ(h_->Get("/api/v1/signature/status", viewer).code(), -5);
  EXPECT_EQ(Upload(*h_, "file", "k", "x", viewer).code(), -5);
}

}  // namespace
}  // namespace tamri
