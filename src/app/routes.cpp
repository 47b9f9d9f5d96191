#include "app/routes.h"

#include "app/operations.h"
#include "core/config.h"
#include "http/envelope.h"
#include "services/artifact/artifact_handlers.h"
#include "services/audit/audit_handlers.h"
#include "services/auth/auth_service.h"
#include "services/auth/oauth_handlers.h"
#include "services/build/build_handlers.h"
#include "services/customconfig/customconfig_handlers.h"
#include "services/imagedownload/imagedownload_handlers.h"
#include "services/imagesign/imagesign_handlers.h"
#include "services/manifest_list/manifest_list_handlers.h"
#include "services/registry/registry_handlers.h"
#include "services/repo/repo_handlers.h"
#include "services/role/role_handlers.h"
#include "services/role/role_service.h"
#include "services/task/task_handlers.h"
#include "services/template/template_handlers.h"
#include "services/template/template_service.h"
#include "services/user/user_handlers.h"
#include "services/webhook/webhook_handlers.h"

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

// Who may call a route: anyone, or a caller with a valid session (the session check runs first,
// then the permission check when the row names permission bits).
enum class Access { Public, Session };

// Where a route's handler runs: the worker pool for short handlers, the network thread for
// answers that need nothing (never blocks), or the pool for slow handlers (password hashing,
// outside systems, large uploads).
enum class Pool { Short, Inline, Slow };

// What a row may change from the defaults of an ordinary route: session check, no permission
// bits, 1 MiB body, short pool.
struct RouteOptions {
  Access access = Access::Session;
  // The caller needs any one of these permission bits; none: the session is enough.
  std::vector<uint64_t> perms = {};
  size_t max_body = 1 << 20;
  Pool pool = Pool::Short;
  // The handler's first reads, sent with the session check (one round trip for both).
  auth::ReadAhead read_ahead = nullptr;
};

struct RouteRow {
  const char* method;
  const char* path;  // under /api/v1
  Handler handler;
  RouteOptions options = {};
};

RouteRow Get(const char* path, Handler handler, RouteOptions options = {}) {
  return {"GET", path, std::move(handler), std::move(options)};
}
RouteRow Post(const char* path, Handler handler, RouteOptions options = {}) {
  return {"POST", path, std::move(handler), std::move(options)};
}

// Room for the multipart framing around an uploaded file, so that the handler (not the body
// limit) judges the file's own size.
constexpr size_t kFormOverhead = 64 << 10;

// Every route, in the order of the API documentation.
std::vector<RouteRow> RouteTable() {
  return {
      // Session and platform
      Post("/auth/login", auth::Login, {.access = Access::Public, .pool = Pool::Slow}),
      Post("/auth/oauth/login", auth::OAuthLogin, {.access = Access::Public}),
      Get("/auth/oauth/callback", auth::OAuthCallback,
          {.access = Access::Public, .pool = Pool::Slow}),
      Get("/platform/version", GetPlatformVersion,
          {.access = Access::Public, .pool = Pool::Inline}),
      Get("/platform/info", GetPlatformInfo, {.access = Access::Public, .pool = Pool::Inline}),
      Get("/openapi.json", GetOpenAPIDocument, {.access = Access::Public, .pool = Pool::Inline}),
      Post("/auth/logout", auth::Logout),
      // Users
      Get("/user/detail", user::api::GetUserDetail),
      Post("/user/change_password", user::api::ChangePassword, {.pool = Pool::Slow}),
      Post("/user/update_info", user::api::UpdateUserInfo),
      Get("/user/permissions", user::api::GetUserPermissions),
      Post("/user/create", user::api::CreateUser, {.perms = {PermUserManage}, .pool = Pool::Slow}),
      Post("/user/delete", user::api::DeleteUser, {.perms = {PermUserManage}}),
      Post("/user/update", user::api::UpdateUser, {.perms = {PermUserManage}}),
      Post("/user/reset_password", user::api::ResetPassword,
           {.perms = {PermUserManage}, .pool = Pool::Slow}),
      Get("/user/list", user::api::GetUserList,
          {.perms = {PermUserManage, PermAudit}, .read_ahead = user::api::ReadAheadUserList}),
      // Roles
      Get("/role/list", role::api::GetRoleList, {.read_ahead = role::api::ReadAheadRoleList}),
      Post("/role/create", role::api::CreateRole, {.perms = {PermUserManage}}),
      Post("/role/delete", role::api::DeleteRole, {.perms = {PermUserManage}}),
      Post("/role/update", role::api::UpdateRole, {.perms = {PermUserManage}}),
      // Tasks
      Get("/task/list", task::api::GetTaskList, {.read_ahead = task::api::ReadAheadTaskList}),
      Get("/task/detail", task::api::GetTaskInfo),
      Post("/task/create", task::api::CreateTask),
      Get("/task/trigger/list", task::api::GetTriggerList),
      Post("/task/delete", task::api::DeleteTask, {.perms = {PermGlobalBuild}}),
      // Build definitions, with the package catalogue of the software sources
      Post("/build/create-appimage", build::api::CreateAPPImages),
      Post("/build/create-baseimage", build::api::CreateBaseImages),
      Get("/build/list", build::api::GetBuildlist, {.read_ahead = build::api::ReadAheadBuildList}),
      Post("/build/packages", repo::api::GetPackages, {.read_ahead = repo::api::ReadAheadPackages}),
      Post("/build/packages/by-ids", repo::api::GetPackagesByIDs,
           {.read_ahead = repo::api::ReadAheadPackagesByIDs}),
      Get("/build/detail", build::api::GetBuildDetail),
      Post("/build/delete", build::api::DeleteBuild, {.perms = {PermGlobalBuild}}),
      // Image downloads
      Get("/image_download/latest", imagedownload::api::LatestImageDownload,
          {.pool = Pool::Slow}),
      Get("/image_download/specified", imagedownload::api::SpecifiedImageDownload,
          {.pool = Pool::Slow}),
      Get("/image_download/status", imagedownload::api::CheckDownloadStatus),
      Get("/image_download/download", imagedownload::api::DownloadByFileName),
      // Software sources
      Get("/repo/list", repo::api::GetRepoList, {.read_ahead = repo::api::ReadAheadRepoList}),
      Post("/repo/add", repo::api::AddRepo, {.perms = {PermPlatformConfig}, .pool = Pool::Slow}),
      Post("/repo/delete", repo::api::DeleteRepo, {.perms = {PermPlatformConfig}}),
      Post("/repo/update", repo::api::UpdateRepo,
           {.perms = {PermPlatformConfig}, .pool = Pool::Slow}),
      Post("/repo/sync", repo::api::SyncRepo, {.perms = {PermPlatformConfig}, .pool = Pool::Slow}),
      // Audit log
      Get("/audit/list", audit::api::GetAuditLogList, {.perms = {PermAudit}}),
      Get("/audit/delete", audit::api::DeleteAuditLog, {.perms = {PermAudit}}),
      Get("/audit/operation", audit::api::GetAuditOperationList, {.perms = {PermAudit}}),
      // Registries
      Get("/registry/list", registry::api::GetRegistryList),
      Get("/registry/get", registry::api::GetRegistry),
      Post("/registry/create", registry::api::CreateRegistry, {.perms = {PermPlatformConfig}}),
      Post("/registry/update", registry::api::UpdateRegistry, {.perms = {PermPlatformConfig}}),
      Post("/registry/delete", registry::api::DeleteRegistry, {.perms = {PermPlatformConfig}}),
      // Custom settings
      Get("/customconfig/get", customconfig::api::GetCustomConfig, {.perms = {PermPlatformConfig}}),
      Post("/customconfig/set", customconfig::api::SetCustomConfig,
           {.perms = {PermPlatformConfig}}),
      // Data templates
      Get("/templates/version", data_template::api::GetTemplateVersion),
      Get("/templates/list", data_template::api::GetTemplateList),
      Post("/templates/upload", data_template::api::UploadTemplate,
           {.perms = {PermPlatformConfig},
            .max_body = data_template::MaxTemplateFileBytes() + kFormOverhead,
            .pool = Pool::Slow}),
      // Artifact files
      Get("/artifact/file", artifact::api::GetArtifactFile),
      Get("/artifact/list", artifact::api::GetArtifactByTaskUUID),
      // Image signatures
      Post("/signature/upload", imagesign::api::UploadSignature,
           {.perms = {PermPlatformConfig},
            .max_body = imagesign::api::MaxSignatureBytes() + kFormOverhead,
            .pool = Pool::Slow}),
      Get("/signature/status", imagesign::api::GetSignatureStatus, {.perms = {PermPlatformConfig}}),
      // Webhooks
      Get("/webhook/list", webhook::api::GetWebhookList),
      Get("/webhook/detail", webhook::api::GetWebhook),
      Post("/webhook/create", webhook::api::CreateWebhook, {.perms = {PermPlatformConfig}}),
      Post("/webhook/update", webhook::api::UpdateWebhook, {.perms = {PermPlatformConfig}}),
      Post("/webhook/delete", webhook::api::DeleteWebhook, {.perms = {PermPlatformConfig}}),
      // Manifest lists and tags (the registry calls run on the slow pool)
      Get("/artifact/manifest/list", manifest_list::api::QueryManifestList),
      Get("/artifact/tags", manifest_list::api::GetTagsByImageProjectRepo),
      Get("/artifact/related_images", manifest_list::api::GetRelatedImagesList),
      Post("/artifact/tags/update", manifest_list::api::UpdateImageTag,
           {.perms = {PermGlobalBuild}, .pool = Pool::Slow}),
      Post("/artifact/delete", manifest_list::api::DeleteManifestList,
           {.perms = {PermGlobalBuild}, .pool = Pool::Slow}),
  };
}

}  // namespace

Result<std::shared_ptr<http::Router>> BuildRouter() {
  auto router = std::make_shared<http::Router>();
  for (RouteRow& row : RouteTable()) {
    RouteOptions& o = row.options;
    http::Route route;
    route.method = row.method;
    route.path = std::string("/api/v1") + row.path;
    route.handler = std::move(row.handler);
    route.max_body = o.max_body;
    route.run_inline = o.pool == Pool::Inline;
    route.slow = o.pool == Pool::Slow;
    if (o.access == Access::Session) {
      route.precheck = auth::CheckSession;
      route.middleware.push_back(o.read_ahead ? auth::AuthenticateReadingAhead(o.read_ahead)
                                              : http::Middleware(auth::Authenticate));
    }
    if (!o.perms.empty()) route.middleware.push_back(auth::RequirePermission(o.perms));
    if (auto r = router->Add(std::move(route)); !r) return Fail(r.error());
  }
  if (auto r = AddOperationRoutes(*router); !r) return Fail(r.error());
  return router;
}

}  // namespace tamri
