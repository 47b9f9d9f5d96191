#include "app/routes.h"

#include "core/config.h"
#include "http/envelope.h"
#include "services/audit/audit_handlers.h"
#include "services/auth/auth_service.h"
#include "services/auth/oauth_handlers.h"
#include "services/customconfig/customconfig_handlers.h"
#include "services/imagesign/imagesign_handlers.h"
#include "services/registry/registry_handlers.h"
#include "services/repo/repo_handlers.h"
#include "services/role/role_handlers.h"
#include "services/role/role_service.h"
#include "services/template/template_handlers.h"
#include "services/template/template_service.h"
#include "services/user/user_handlers.h"

namespace tamri {
namespace {

using http::Handler;
using http::Request;
using http::Response;
using role::PermAudit;
using role::PermGlobalBuild;
using role::PermPlatformConfig;
using role::PermUserManage;

Response GetPlatformVersion(Request&) {
  http::Json data;
  data["version"] = BuildVersion();
  return http::Ok(data);
}

Response GetPlatformInfo(Request&) {
  const Config& cfg = GetConfig();
  std::string type = cfg.Platform && !cfg.Platform->Type.empty() ? cfg.Platform->Type : "cloud";
  http::Json data;
  data["platform_type"] = type;
  return http::Ok(data);
}

enum class Access { Public, Session };

// Where a route's handler runs: the worker pool for short handlers, the network thread for
// answers that need nothing (never blocks), or the pool for slow handlers (password hashing,
// outside systems, large uploads).
enum class Run { Pool, Inline, Slow };

struct Row {
  const char* method;
  const char* group;
  const char* path;
  Handler handler;
  Access access;
  std::vector<uint64_t> perms;
  size_t max_body = 1 << 20;
  Run run = Run::Pool;
  // The handler's first reads, sent with the session check (one round trip for both).
  auth::ReadAhead read_ahead = nullptr;
};

}  // namespace

// Room for the multipart framing around an uploaded file, so that the handler (not the body
// limit) judges the file's own size.
constexpr size_t kFormOverhead = 64 << 10;

std::shared_ptr<http::Router> BuildRouter() {
  const std::vector<Row> table = {
      {"POST", "", "/auth/login", auth::Login, Access::Public, {}, 1 << 20, Run::Slow},
      {"POST", "", "/auth/oauth/login", auth::OAuthLogin, Access::Public, {}},
      {"GET", "", "/auth/oauth/callback", auth::OAuthCallback, Access::Public, {}, 1 << 20, Run::Slow},
      {"GET", "", "/platform/version", GetPlatformVersion, Access::Public, {}, 1 << 20, Run::Inline},
      {"GET", "", "/platform/info", GetPlatformInfo, Access::Public, {}, 1 << 20, Run::Inline},
      {"POST", "", "/auth/logout", auth::Logout, Access::Session, {}},
      {"GET", "/user", "/detail", user::api::GetUserDetail, Access::Session, {}},
      {"POST", "/user", "/change_password", user::api::ChangePassword, Access::Session, {}, 1 << 20, Run::Slow},
      {"POST", "/user", "/update_info", user::api::UpdateUserInfo, Access::Session, {}},
      {"GET", "/user", "/permissions", user::api::GetUserPermissions, Access::Session, {}},
      {"POST", "/user", "/create", user::api::CreateUser, Access::Session, {PermUserManage}, 1 << 20, Run::Slow},
      {"POST", "/user", "/delete", user::api::DeleteUser, Access::Session, {PermUserManage}},
      {"POST", "/user", "/update", user::api::UpdateUser, Access::Session, {PermUserManage}},
      {"POST", "/user", "/reset_password", user::api::ResetPassword, Access::Session, {PermUserManage}, 1 << 20, Run::Slow},
      {"GET", "/user", "/list", user::api::GetUserList, Access::Session, {PermUserManage, PermAudit},
       1 << 20, Run::Pool, user::api::ReadAheadUserList},
      {"GET", "/role", "/list", role::api::GetRoleList, Access::Session, {}, 1 << 20, Run::Pool,
       role::api::ReadAheadRoleList},
      {"POST", "/role", "/create", role::api::CreateRole, Access::Session, {PermUserManage}},
      {"POST", "/role", "/delete", role::api::DeleteRole, Access::Session, {PermUserManage}},
      {"POST", "/role", "/update", role::api::UpdateRole, Access::Session, {PermUserManage}},
      {"POST", "/build", "/packages", repo::api::GetPackages, Access::Session, {}, 1 << 20, Run::Pool,
       repo::api::ReadAheadPackages},
      {"POST", "/build", "/packages/by-ids", repo::api::GetPackagesByIDs, Access::Session, {}, 1 << 20, Run::Pool,
       repo::api::ReadAheadPackagesByIDs},
      {"GET", "/repo", "/list", repo::api::GetRepoList, Access::Session, {}},
      {"POST", "/repo", "/add", repo::api::AddRepo, Access::Session, {PermPlatformConfig}, 1 << 20, Run::Slow},
      {"POST", "/repo", "/delete", repo::api::DeleteRepo, Access::Session, {PermPlatformConfig}},
      {"POST", "/repo", "/update", repo::api::UpdateRepo, Access::Session, {PermPlatformConfig}, 1 << 20, Run::Slow},
      {"POST", "/repo", "/sync", repo::api::SyncRepo, Access::Session, {PermPlatformConfig}, 1 << 20, Run::Slow},
      {"GET", "/audit", "/list", audit::api::GetAuditLogList, Access::Session, {PermAudit}},
      {"GET", "/audit", "/delete", audit::api::DeleteAuditLog, Access::Session, {PermAudit}},
      {"GET", "/audit", "/operation", audit::api::GetAuditOperationList, Access::Session, {PermAudit}},
      {"GET", "/registry", "/list", registry::api::GetRegistryList, Access::Session, {}},
      {"GET", "/registry", "/get", registry::api::GetRegistry, Access::Session, {}},
      {"POST", "/registry", "/create", registry::api::CreateRegistry, Access::Session, {PermPlatformConfig}},
      {"POST", "/registry", "/update", registry::api::UpdateRegistry, Access::Session, {PermPlatformConfig}},
      {"POST", "/registry", "/delete", registry::api::DeleteRegistry, Access::Session, {PermPlatformConfig}},
      {"GET", "/customconfig", "/get", customconfig::api::GetCustomConfig, Access::Session, {PermPlatformConfig}},
      {"POST", "/customconfig", "/set", customconfig::api::SetCustomConfig, Access::Session, {PermPlatformConfig}},
      {"GET", "/templates", "/version", data_template::api::GetTemplateVersion, Access::Session, {}},
      {"GET", "/templates", "/list", data_template::api::GetTemplateList, Access::Session, {}},
      {"POST", "/templates", "/upload", data_template::api::UploadTemplate, Access::Session, {PermPlatformConfig},
       data_template::MaxTemplateFileBytes() + kFormOverhead, Run::Slow},
      {"POST", "/signature", "/upload", imagesign::api::UploadSignature, Access::Session, {PermPlatformConfig},
       imagesign::api::MaxSignatureBytes() + kFormOverhead, Run::Slow},
      {"GET", "/signature", "/status", imagesign::api::GetSignatureStatus, Access::Session, {PermPlatformConfig}},
  };
  (void)PermGlobalBuild;
  auto router = std::make_shared<http::Router>();
  for (const Row& r : table) {
    http::Route route;
    route.method = r.method;
    route.path = std::string("/api/v1") + r.group + r.path;
    route.handler = r.handler;
    route.max_body = r.max_body;
    route.run_inline = r.run == Run::Inline;
    route.slow = r.run == Run::Slow;
    if (r.access == Access::Session)
      route.middleware.push_back(r.read_ahead ? auth::AuthenticateReadingAhead(r.read_ahead)
                                              : http::Middleware(auth::Authenticate));
    if (!r.perms.empty()) route.middleware.push_back(auth::RequirePermission(r.perms));
    router->Add(std::move(route));
  }
  return router;
}

}  // namespace tamri
