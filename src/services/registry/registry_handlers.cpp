// HTTP handlers of /registry.
#include "services/registry/registry_handlers.h"

#include "core/log.h"
#include "http/binding.h"
#include "http/envelope.h"
#include "http/pagination.h"
#include "services/audit/audit_service.h"
#include "services/auth/claims.h"
#include "services/registry/registry_service.h"

namespace tamri::registry::api {

using namespace tamri::http;

namespace {

// Serves the registry administration requests: a handler binds its input, calls the matching
// registry operation and wraps the outcome in a response. Rejected input is answered with kInvalid
// before the operation runs, and a failed operation with kInternal. Create, update and delete then
// read the caller's claims and write an audit entry, only after the operation has succeeded. Rows
// are sent through ToResult, which withholds the password.
const Log& L() {
  static const Log log = NewLogger("registry");
  return log;
}

// The password key stays in the answer but is empty whatever the row holds. AuthSecretName is not
// sent at all.
Json ToResult(const RegistryDAO& r) {
  Json j;
  j["id"] = r.ID;
  j["created_at"] = FormatRFC3339Nano(r.CreatedAt);
  j["updated_at"] = FormatRFC3339Nano(r.UpdatedAt);
  j["url"] = r.URL;
  j["publish_project"] = r.PublishProject;
  j["test_project"] = r.TestProject;
  j["username"] = r.Username;
  j["password"] = "";
  j["ssl_verify"] = r.SSLVerify;
  return j;
}

// Returns the binder so that the caller can report its Error(). The id is not marked Required
// because create shares this binding and makes no use of it.
Binder BindRegistry(const Request& req, Registry* r) {
  auto b = Binder::JSON(req, "Registry");
  b.Int("id", "ID", &r->ID)
      .Str("url", "URL", &r->URL)
      .Str("username", "Username", &r->Username)
      .Str("password", "Password", &r->Password)
      .Str("publish_project", "PublishProject", &r->PublishProject)
      .Str("test_project", "TestProject", &r->TestProject)
      .Bool("ssl_verify", "SSLVerify", &r->SSLVerify);
  return b;
}

// The field checks shared by create and update; empty when they pass.
std::string CheckFields(const Registry& r) {
  // The first empty field decides the message. TestProject is not checked, so it may be empty.
  if (r.URL.empty()) return "仓库地址 URL 不能为空";
  if (r.Username.empty()) return "用户名不能为空";
  // Applies to updates too: reads never return the password, and an update overwrites the stored
  // one, so it has to be entered again.
  if (r.Password.empty()) return "密码不能为空";
  if (r.PublishProject.empty()) return "发布项目不能为空";
  return "";
}

}  // namespace

Response GetRegistryList(Request& req) {
  Pagination p;
  auto b = Binder::Query(req, "Pagination");
  b.Int("page", "Page", &p.Page).Int("page_size", "PageSize", &p.PageSize);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  p.Validate();
  // The qualifier is needed, since the plain name would find the handler of the same name in this
  // namespace.
  auto list = registry::GetRegistryList(p.Page, p.PageSize);
  if (!list) {
    L().Errorf("获取镜像仓库列表失败: {}", list.error());
    return ResponseError(kInternal, list.error(), "镜像仓库列表查询失败: ");
  }
  // Becomes an array at the first push_back; with no rows on the page it stays null.
  Json items = nullptr;
  for (const auto& r : list->items) items.push_back(ToResult(r));
  return OkList(items, list->total);
}

Response GetRegistry(Request& req) {
  int64_t id = 0;
  auto b = Binder::Query(req, "RegistryIDRequest");
  b.Int("id", "ID", &id, Required());
  if (!b.ok()) return ResponseError(kInvalid, "需要填写有效的镜像仓库ID");
  auto row = GetRegistryByID(id);
  if (!row) return ResponseError(kInternal, row.error());
  return Ok(ToResult(*row));
}

Response CreateRegistry(Request& req) {
  Registry r;
  if (auto b = BindRegistry(req, &r); !b.ok())
    return ResponseError(kInvalid, "参数错误: " + b.Error());
  if (auto msg = CheckFields(r); !msg.empty()) return ResponseError(kInvalid, msg);
  if (auto res = registry::CreateRegistry(r); !res)
    return ResponseError(kInternal, res.error());
  // The claims supply the user for the audit entry. The result of writing that entry is discarded,
  // so a failed audit write does not turn a finished creation into an error.
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  (void)audit::AddAuditLog(
      claims->UUID, audit::GlobalBuildChange,
      fmt::format("用户:{} 创建镜像仓库成功,仓库地址:{}", claims->Name, r.URL));
  return Ok();
}

Response UpdateRegistry(Request& req) {
  Registry r;
  if (auto b = BindRegistry(req, &r); !b.ok())
    return ResponseError(kInvalid, "参数错误: " + b.Error());
  // The shared binding does not insist on an id, so update checks it here.
  if (r.ID <= 0) return ResponseError(kInvalid, "无效的镜像仓库ID");
  if (auto msg = CheckFields(r); !msg.empty()) return ResponseError(kInvalid, msg);
  if (auto res = registry::UpdateRegistry(r); !res)
    return ResponseError(kInternal, res.error());
  // FormatRegistry leaves the password blank, which keeps it out of the audit text.
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  (void)audit::AddAuditLog(
      claims->UUID, audit::GlobalBuildChange,
      fmt::format("用户:{} 更新镜像仓库信息,更新内容：{}\n", claims->Name, FormatRegistry(r)));
  return Ok();
}

Response DeleteRegistry(Request& req) {
  int64_t id = 0;
  auto b = Binder::JSON(req, "RegistryIDRequest");
  b.Int("id", "ID", &id, Required());
  if (!b.ok()) return ResponseError(kInvalid, "无效的请求参数");
  if (id < 0) return ResponseError(kInvalid, "无效的镜像仓库ID");
  // Returns the removed row because the audit entry needs its URL, which can no longer be read
  // from the table.
  auto row = registry::DeleteRegistry(id);
  if (!row) return ResponseError(kInternal, row.error());
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  (void)audit::AddAuditLog(
      claims->UUID, audit::GlobalBuildChange,
      fmt::format("用户:{} 删除镜像仓库成功,仓库地址:{}", claims->Name, row->URL));
  return Ok();
}

}  // namespace tamri::registry::api
