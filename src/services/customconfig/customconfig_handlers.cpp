// HTTP handlers of /customconfig.
#include "services/customconfig/customconfig_handlers.h"

#include "http/binding.h"
#include "http/envelope.h"
#include "services/audit/audit_service.h"
#include "services/auth/claims.h"
#include "services/customconfig/customconfig_service.h"

namespace tamri::customconfig::api {

using namespace tamri::http;

// Turns HTTP requests into calls of the custom-settings operations and their results into response
// envelopes. Reading maps the stored record to JSON; saving binds the body, stores it and then
// writes an audit entry naming the user and the new values.
Response GetCustomConfig(Request&) {
  // The qualification is needed: the unqualified name would find this handler, which takes a
  // request, and not the settings operation.
  auto cfg = customconfig::GetCustomConfig();
  if (!cfg) return ResponseError(kInternal, cfg.error());
  Json j;
  j["is_enable"] = cfg->Enable;
  j["is_enable_logo"] = cfg->EnableLogo;
  j["os_release"] = cfg->OSRelease;
  return Ok(j);
}

// The steps run in a fixed order: a body that does not bind is answered before anything is stored,
// and the audit entry comes last, so it describes only values that were saved.
Response SetCustomConfig(Request& req) {
  CustomConfig cfg;
  auto b = Binder::JSON(req, "CustomConfig");
  b.Bool("is_enable", "Enable", &cfg.Enable)
      .Bool("is_enable_logo", "EnableLogo", &cfg.EnableLogo)
      .Str("os_release", "OSRelease", &cfg.OSRelease);
  if (!b.ok()) return ResponseError(kInvalid, b.Error());
  if (auto r = customconfig::SetCustomConfig(cfg); !r)
    return ResponseError(kInternal, r.error());
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  std::string detail = "用户 " + claims->Name + " 设置镜像定制信息配置，具体内容为：\n";
  detail += cfg.Enable ? "- 启用镜像构建集成定制功能;\n" : "- 禁用镜像构建集成定制功能;\n";
  detail +=
      cfg.EnableLogo ? "- 启用镜像构建集成定制logo功能;\n" : "- 禁用镜像构建集成定制logo功能;\n";
  detail += "- 设置镜像版本信息（os-release）为：\n" + cfg.OSRelease + "\n";
  // A detail above the audit limit (a long release text) is refused by the audit log; the save
  // has succeeded all the same.
  (void)audit::AddAuditLog(claims->UUID, audit::PlatformConfigChange, detail);
  return Ok();
}

}  // namespace tamri::customconfig::api
