// HTTP handlers of /role.
#include "services/role/role_handlers.h"

#include <charconv>

#include "http/binding.h"
#include "http/envelope.h"
#include "http/pagination.h"
#include "services/audit/audit_service.h"
#include "services/auth/claims.h"
#include "services/role/role_service.h"

namespace tamri::role::api {

using namespace tamri::http;

namespace {

// Accepts the text only when from_chars consumes it to the end, so "7" parses, while "7x", " 7",
// "-7" and an empty string fail. For "7x" the number 7 has already been written to out, so callers
// must test the result before they use the value.
bool ParseUnsigned(const std::string& s, uint64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Response CreateRole(Request& req) {
  std::string name, desc, permission;
  auto b = Binder::JSON(req, "CreateRoleRequest");
  b.Str("name", "Name", &name)
      .Str("desc", "Desc", &desc)
      .Str("permission", "Permission", &permission);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  if (name.empty() || name.size() >= 256)
    return ResponseError(kInvalid, "角色名称长度必须在1-255个字符之间");
  uint64_t perm = 0;
  if (!ParseUnsigned(permission, &perm)) return ResponseError(kInvalid, "权限值格式错误");
  // The five permission bits add up to 31, so 32 is the first value with a bit outside the set.
  if (perm == 0 || perm >= 32) return ResponseError(kInvalid, "角色权限值超出有效范围");
  // PermBasic is bit 1, so even values fail here: 6 & 1 is 0 and is refused, 7 & 1 is 1 and
  // passes.
  if (!HasPerm(perm, PermBasic)) return ResponseError(kInvalid, "角色必须拥有基本权限");
  // The role:: prefix is needed because the handler of the same name in this namespace hides the
  // service operation. The UUID goes in empty, which makes the store generate one.
  if (auto r = role::CreateRole(Role{"", name, desc, perm, "", ""}); !r)
    return ResponseError(kInternal, r.error());
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  (void)audit::AddAuditLog(claims->UUID, audit::RoleInfoChange,
                           "管理员 " + claims->Name + " 创建角色 " + name + "，描述信息： " + desc);
  return Ok();
}

Response DeleteRole(Request& req) {
  std::string uuid;
  auto b = Binder::JSON(req, "DeleteRoleRequest");
  b.Str("uuid", "UUID", &uuid);
  if (!b.ok()) return ResponseError(kInvalid, "无效的角色ID");
  if (uuid.empty()) return ResponseError(kInvalid, "角色UUID不能为空");
  if (uuid == kSuperAdminUUID) return ResponseError(kForbidden, "禁止删除超级管理员角色");
  // Loaded before the delete because the audit entry below needs the name, which can no longer be
  // read once the row is gone.
  auto role = GetRoleByUUID(uuid);
  if (!role) {
    // Only a missing role becomes a not-found answer; other lookup errors, such as a missing
    // database connection, are reported as internal.
    if (role.error().Is(ErrorKind::NotFound)) return ResponseError(kNotFound, "角色不存在");
    return ResponseError(kInternal, role.error());
  }
  if (auto r = role::DeleteRole(uuid); !r) return ResponseError(kInternal, r.error());
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  (void)audit::AddAuditLog(claims->UUID, audit::RoleInfoChange,
                           "管理员 " + claims->Name + " 删除角色 " + role->Name);
  return Ok();
}

Response UpdateRole(Request& req) {
  std::string uuid, name, desc, permission;
  auto b = Binder::JSON(req, "UpdateRoleRequest");
  b.Str("uuid", "UUID", &uuid)
      .Str("name", "Name", &name)
      .Str("desc", "Desc", &desc)
      .Str("permission", "Permission", &permission);
  if (!b.ok()) return ResponseError(kInvalid, b.Error());
  if (uuid.empty()) return ResponseError(kInvalid, "角色UUID不能为空");
  auto role = GetRoleByUUID(uuid);
  if (!role) {
    if (role.error().Is(ErrorKind::NotFound)) return ResponseError(kNotFound, "角色不存在");
    return ResponseError(kInternal, role.error());
  }
  // Zero stands for "permission not sent", and the service then keeps the stored value. A client
  // that sends "0" is refused by the range check, so the two cases can't be confused.
  uint64_t perm = 0;
  if (!permission.empty()) {
    if (!ParseUnsigned(permission, &perm))
      return ResponseError(kInvalid, fmt::format("权限值 '{}' 错误", permission));
    if (perm == 0 || perm >= 32) return ResponseError(kInvalid, "角色权限值超出有效范围");
    if (!HasPerm(perm, PermBasic)) return ResponseError(kInvalid, "角色必须拥有基本权限");
    // Compares with the stored value, so a form that sends the super administrator's unchanged
    // permission back still passes and can update the name or description.
    if (uuid == kSuperAdminUUID && perm != role->Permission)
      return ResponseError(kForbidden, "超级管理员不允许修改权限");
  }
  if (auto r = role::UpdateRole(Role{uuid, name, desc, perm, "", ""}); !r)
    return ResponseError(kInternal, r.error());
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  (void)audit::AddAuditLog(claims->UUID, audit::RoleInfoChange,
                           "管理员 " + claims->Name + " 更新角色 " + role->Name + "信息");
  return Ok();
}

namespace {

// Binds the page of a role list; the answer to give when the request is invalid.
std::optional<Response> BindRoleList(const Request& req, Pagination* p) {
  auto b = Binder::Query(req, "Pagination");
  b.Int("page", "Page", &p->Page).Int("page_size", "PageSize", &p->PageSize);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  p->Validate();
  return std::nullopt;
}

}  // namespace

// Shares the binding with GetRoleList so that both arrive at the same page and size, and therefore
// the same statement. An invalid request yields no statements; GetRoleList then produces the error
// answer.
std::vector<db::Statement> ReadAheadRoleList(const Request& req) {
  Pagination p;
  if (BindRoleList(req, &p)) return {};
  return {GetAllRolesStatement(p.Page, p.PageSize)};
}

Response GetRoleList(Request& req) {
  Pagination p;
  // A filled optional means failure here: it holds the finished error answer, while an empty one
  // means p is ready to use.
  if (auto invalid = BindRoleList(req, &p)) return *invalid;
  auto roles = GetAllRoles(p.Page, p.PageSize);
  if (!roles) return ResponseError(kInternal, roles.error(), "角色列表查询失败: ");
  Json items = Json::array();
  for (const auto& r : roles->items) {
    Json j;
    j["uuid"] = r.UUID;
    j["name"] = r.Name;
    j["desc"] = r.Desc;
    // Sent as a decimal string, the same form in which the create and update requests take it.
    j["permission"] = std::to_string(r.Permission);
    j["created_at"] = r.CreatedAt;
    j["updated_at"] = r.UpdatedAt;
    items.push_back(std::move(j));
  }
  // The total counts the roles of the whole table, not the items on this page.
  return OkList(items, roles->total);
}

}  // namespace tamri::role::api
