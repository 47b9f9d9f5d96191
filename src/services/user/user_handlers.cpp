// HTTP handlers of /user.
#include "services/user/user_handlers.h"

#include "http/binding.h"
#include "http/envelope.h"
#include "http/pagination.h"
#include "services/audit/audit_service.h"
#include "services/auth/auth_service.h"
#include "services/auth/claims.h"
#include "services/role/role_service.h"
#include "services/user/user_service.h"

namespace tamri::user::api {

using namespace tamri::http;

namespace {

// Turns HTTP requests into calls of the user operations and their results into JSON envelopes. A
// Binder fills local variables, bad input is answered with kInvalid before the service is called,
// and tags on service errors pick the answer's code. The session claims tell who is acting; they
// name the actor in the audit entries and decide what a user may do to other accounts. Audit
// results are discarded, so a failed entry does not change the answer. ToJson builds the account
// object of the list and detail answers and leaves Password out.
Json ToJson(const User& u) {
  Json j;
  j["uuid"] = u.UUID;
  j["username"] = u.Username;
  j["name"] = u.Name;
  j["email"] = u.Email;
  j["is_admin"] = u.IsAdmin;
  j["roles"] = u.Roles;
  j["created_at"] = u.CreatedAt;
  j["updated_at"] = u.UpdatedAt;
  return j;
}

bool EmailShapeOk(const std::string& e) {
  return e.find('@') != std::string::npos && e.find('.') != std::string::npos;
}

// The change lines of an account update, in the order name, display name, e-mail.
std::string ChangeLines(const User& old, const std::string& username, const std::string& name,
                        const std::string& email) {
  // An empty new value means "leave unchanged", as in user::UpdateUser, so it gives no line. With
  // only a name given, old "A" and new "B", the result is "姓名: A -> B" and a line break. A new
  // value equal to the old one still gets its line.
  std::string out;
  if (!username.empty()) out += fmt::format("账户名: {} -> {}\n", old.Username, username);
  if (!name.empty()) out += fmt::format("姓名: {} -> {}\n", old.Name, name);
  if (!email.empty()) out += fmt::format("邮箱: {} -> {}\n", old.Email, email);
  return out;
}

}  // namespace

Response CreateUser(Request& req) {
  std::string username, password, name, email;
  std::vector<std::string> roles;
  bool is_admin = false;
  auto b = Binder::JSON(req, "CreateUserRequest");
  b.Str("username", "Username", &username, Required())
      .Str("password", "Password", &password)
      .Str("name", "Name", &name, Required())
      .Str("email", "Email", &email)
      .StrList("roles", "Roles", &roles)
      .Bool("is_admin", "IsAdmin", &is_admin);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  // size() counts bytes while the varchar(255) column counts characters, so a name that passes
  // here fits the column whatever its script; a Chinese character in UTF-8 counts as three.
  if (username.size() >= 256) return ResponseError(kInvalid, "账户名长度不能超过255个字符");
  // Password is bound without Required(), so this lower bound is what refuses an empty one.
  if (password.size() < 8 || password.size() > 255)
    return ResponseError(kInvalid, "密码长度必须在8-255个字符之间");
  if (name.size() >= 256) return ResponseError(kInvalid, "姓名长度不能超过255个字符");
  // The e-mail is optional; shape and length matter only when one is given.
  if (!email.empty()) {
    if (!EmailShapeOk(email)) return ResponseError(kInvalid, "邮箱格式不正确");
    if (email.size() >= 256) return ResponseError(kInvalid, "邮箱长度不能超过255个字符");
  }
  // Each account starts with a role: the list may not be empty, and each UUID in it must resolve,
  // or nothing is created.
  if (roles.empty()) return ResponseError(kInvalid, "新用户需要至少绑定一个角色");
  for (const auto& r : roles)
    if (!role::GetRoleByUUID(r)) return ResponseError(kInvalid, "用户绑定角色无效");
  User u;
  u.Username = username;
  u.Password = password;
  u.Name = name;
  u.Email = email;
  u.IsAdmin = is_admin;
  u.Roles = roles;
  // The user:: qualifier is needed: inside this namespace a plain CreateUser names the handler
  // itself. DeleteUser and UpdateUser below are qualified for the same reason.
  if (auto r = user::CreateUser(u); !r) {
    int code = r.error().Has(kUsernameTakenTag) ? kInvalid : kInternal;
    return ResponseError(code, r.error(), "账户创建失败: ");
  }
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  (void)audit::AddAuditLog(claims->UUID, audit::UserInfoChange,
                           "管理员 " + claims->Name + " 创建账户 " + username + "，新账户姓名 " + name);
  return Ok();
}

// Sets a new password without asking for the old one; ChangePassword is the counterpart for a
// user's own account.
Response ResetPassword(Request& req) {
  std::string uuid, password;
  auto b = Binder::JSON(req, "ResetPasswordRequest");
  b.Str("user_uuid", "UserUUID", &uuid, Required()).Str("password", "Password", &password);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  if (password.size() < 8 || password.size() > 255)
    return ResponseError(kInvalid, "密码长度必须在8-255个字符之间");
  if (auto r = ResetUserPassword(uuid, password); !r)
    return ResponseError(kInternal, r.error(), "重置密码失败: ");
  // Fetches the user name for the audit text. Deleted accounts are included because the UPDATE
  // behind ResetUserPassword does not filter on deleted_at either.
  auto target = GetUserByUUID(uuid, true);
  if (!target) return ResponseError(kInternal, target.error());
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  (void)audit::AddAuditLog(claims->UUID, audit::UserInfoChange,
                           "管理员 " + claims->Name + " 重置账户 " + target->Username + " 密码");
  return Ok();
}

Response DeleteUser(Request& req) {
  std::string uuid;
  auto b = Binder::JSON(req, "DeleteUserRequest");
  b.Str("uuid", "UUID", &uuid);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  // Keeps a caller from removing the account their own session runs on. The claims are therefore
  // read before the deletion here, while CreateUser needs them only for the audit entry.
  if (uuid == claims->UUID) return ResponseError(kInvalid, "禁止删除当前登录账户");
  if (uuid.empty()) return ResponseError(kInvalid, "用户ID不能为空");
  // Must come before the deletion: afterwards a lookup limited to live users would no longer find
  // the account, and the audit entry needs its user name.
  auto target = GetUserByUUID(uuid, false);
  if (!target) {
    if (target.error().Is(ErrorKind::NotFound))
      return ResponseError(kNotFound, target.error(), "账户不存在: ");
    return ResponseError(kInternal, target.error());
  }
  if (auto r = user::DeleteUser(uuid); !r) {
    // The account was live a moment ago, but another request may have deleted it since, so
    // not-found is tested a second time.
    if (r.error().Has(kAccountNotFoundTag)) return ResponseError(kNotFound, r.error());
    return ResponseError(kInternal, r.error(), "删除账户失败: ");
  }
  (void)audit::AddAuditLog(claims->UUID, audit::UserInfoChange,
                           "管理员 " + claims->Name + " 删除账户 " + target->Username);
  return Ok();
}

Response UpdateUser(Request& req) {
  std::string uuid, username, name, email;
  // Optional, because an explicit false (take the flag away) has to differ from a field that was
  // not sent (leave it alone).
  std::optional<bool> is_admin;
  std::vector<std::string> roles;
  bool roles_given = false;
  auto b = Binder::JSON(req, "UpdateUserRequest");
  b.Str("uuid", "UUID", &uuid, Required())
      .Str("username", "Username", &username)
      .Str("name", "Name", &name)
      .Str("email", "Email", &email, Rules{.max = 255, .email = true, .omitempty = true})
      .OptBool("is_admin", "IsAdmin", &is_admin)
      .StrList("roles", "Roles", &roles, {}, &roles_given);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  // The values before the change, kept for the audit text; the lookup also answers a missing
  // account before any role is checked.
  auto old = GetUserByUUID(uuid, false);
  if (!old) {
    if (old.error().Is(ErrorKind::NotFound)) return ResponseError(kNotFound, "账户不存在");
    return ResponseError(kInternal, old.error());
  }
  // No roles, or an empty list, leaves the bindings as they are. One unresolvable role refuses the
  // whole update, the other fields included.
  if (!roles.empty()) {
    for (const auto& r : roles)
      if (!role::GetRoleByUUID(r)) return ResponseError(kInvalid, "用户绑定角色无效");
  }
  UserUpdate up;
  up.UUID = uuid;
  up.Username = username;
  up.Name = name;
  up.Email = email;
  up.IsAdmin = is_admin;
  // up.Roles stays unset for an empty list, because the service takes a present but empty list as
  // an attempt to remove all roles and refuses it.
  if (!roles.empty()) up.Roles = roles;
  // Built from *old ahead of the update, and written to the audit log only once the update has
  // succeeded.
  std::string lines = ChangeLines(*old, username, name, email);
  // The flag gets a line only when it differs from the stored one: sending true for a user who
  // already is an administrator adds nothing.
  if (is_admin && *is_admin != old->IsAdmin) lines += *is_admin ? "设置为管理员权限" : "取消管理员权限";
  if (!roles.empty()) lines += "更新绑定角色";
  if (auto r = user::UpdateUser(up); !r) {
    // The tags separate the caller's mistakes from internal failures. An account deleted since the
    // lookup gives kNotFound, a user name held by another account gives kInvalid, and the rest is
    // kInternal.
    if (r.error().Has(kAccountNotFoundTag)) return ResponseError(kNotFound, r.error());
    if (r.error().Has(kUsernameTakenTag)) return ResponseError(kInvalid, r.error());
    return ResponseError(kInternal, r.error(), "更新账户信息失败: ");
  }
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  (void)audit::AddAuditLog(claims->UUID, audit::UserInfoChange,
                           "管理员 " + claims->Name + " 更新账户基本信息如下：\n" + lines);
  return Ok();
}

namespace {

// Binds a user list request; the answer to give when the request is invalid.
std::optional<Response> BindUserList(const Request& req, Pagination* p, bool* show_deleted) {
  auto b = Binder::Query(req, "GetUserListRequest");
  b.Int("page", "Page", &p->Page)
      .Int("page_size", "PageSize", &p->PageSize)
      .Bool("show_deleted", "ShowDeleted", show_deleted);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  // Runs after binding and before the values are used, so GetUserList and ReadAheadUserList work
  // with the same adjusted page and size.
  p->Validate();
  return std::nullopt;
}

}  // namespace

// Has to build the very statement GetUserList will run, hence the shared binding and the same
// empty name filter. An invalid request gives no statements, since GetUserList answers it without
// reading.
std::vector<db::Statement> ReadAheadUserList(const Request& req) {
  Pagination p;
  bool show_deleted = false;
  if (BindUserList(req, &p, &show_deleted)) return {};
  return {GetAllUsersStatement(p.Page, p.PageSize, "", show_deleted)};
}

Response GetUserList(Request& req) {
  Pagination p;
  bool show_deleted = false;
  if (auto invalid = BindUserList(req, &p, &show_deleted)) return *invalid;
  auto users = GetAllUsers(p.Page, p.PageSize, "", show_deleted);
  if (!users) return ResponseError(kInternal, users.error(), "用户列表获取失败: ");
  Json items = Json::array();
  for (const auto& u : users->items) items.push_back(ToJson(u));
  // The total counts the matching users on all pages, not the items sent: page 1 of 45 users with
  // size 20 carries 20 items and total 45.
  return OkList(items, users->total);
}

Response GetUserDetail(Request& req) {
  std::string uuid;
  auto b = Binder::Query(req, "GetUserDetailRequest");
  b.Str("uuid", "UUID", &uuid, Required());
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  // One's own details need no permission, so the permission lookup is made only for another user's
  // UUID.
  if (uuid != claims->UUID) {
    auto perm = GetUserPermission(claims->UUID);
    if (!perm) return ResponseError(kInternal, "数据库查询错误");
    // A nonzero role value decides alone: a caller whose roles lack PermUserManage is refused even
    // if IsAdmin is set in the claims. The flag counts only when the value is 0, as for an account
    // without roles.
    bool allowed = *perm != 0 ? role::HasPerm(*perm, role::PermUserManage) : claims->IsAdmin;
    // The refused attempt is recorded with the client address before the answer goes out.
    if (!allowed) {
      (void)audit::AddAuditLog(claims->UUID, audit::UserAccess,
                               "越权操作：用户 " + claims->Name +
                                   " 尝试查看其他用户详情，已拒绝！请求客户端IP：" + req.client_ip);
      return ResponseError(kForbidden, "权限不足，只能查看自己的用户详情");
    }
  }
  auto u = GetUserByUUID(uuid, false);
  if (!u) return ResponseError(u.error(), "获取用户详情失败: ");
  return Ok(ToJson(*u));
}

Response ChangePassword(Request& req) {
  std::string uuid, new_pwd, old_pwd;
  auto b = Binder::JSON(req, "ChangePasswordRequest");
  b.Str("uuid", "UUID", &uuid, Required())
      .Str("new_pwd", "NewPwd", &new_pwd)
      .Str("old_pwd", "OldPwd", &old_pwd);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  if (new_pwd.size() < 8 || new_pwd.size() > 255)
    return ResponseError(kInvalid, "新密码长度必须在8-255个字符之间");
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  // Sessions marked IsOauth may leave the old password out. The same flag goes to
  // ChangeUserPassword as skip_old_check, so the two places must agree.
  if (!claims->IsOauth && old_pwd.empty()) return ResponseError(kInvalid, "需提供旧密码");
  // The UUID in the body has to be the caller's own. A mismatch is audited and refused before any
  // password is read or compared.
  if (uuid != claims->UUID) {
    (void)audit::AddAuditLog(claims->UUID, audit::UserInfoChange,
                             "用户 " + claims->Name + " 尝试修改其他用户密码，已拒绝！请求客户端ip：" +
                                 req.client_ip);
    return ResponseError(kInvalid, "不允许修改其他用户的密码");
  }
  // No code is passed along, so the error itself, such as Forbidden for a wrong old password, is
  // what ResponseError has to go by.
  if (auto r = ChangeUserPassword(uuid, old_pwd, new_pwd, claims->IsOauth); !r)
    return ResponseError(r.error(), "修改密码失败: ");
  (void)audit::AddAuditLog(claims->UUID, audit::UserInfoChange, "用户 " + claims->Name + " 修改密码");
  return Ok();
}

Response UpdateUserInfo(Request& req) {
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  std::string username, name, email;
  auto b = Binder::JSON(req, "UpdateUserInfoRequest");
  b.Str("username", "Username", &username)
      .Str("name", "Name", &name)
      .Str("email", "Email", &email, Rules{.max = 255, .email = true, .omitempty = true});
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  // Holds the old values for the change lines, so it has to be read before the update.
  auto me = GetUserByUUID(claims->UUID, false);
  if (!me) return ResponseError(kInternal, me.error(), "获取账户信息失败: ");
  // The UUID comes from the claims and not from the body, and IsAdmin and Roles stay unset, so
  // users can change neither another account nor their own rights here.
  UserUpdate up;
  up.UUID = claims->UUID;
  up.Username = username;
  up.Name = name;
  up.Email = email;
  if (auto r = user::UpdateUser(up); !r) {
    if (r.error().Has(kAccountNotFoundTag)) return ResponseError(kNotFound, r.error());
    if (r.error().Has(kUsernameTakenTag)) return ResponseError(kInvalid, r.error());
    return ResponseError(kInternal, r.error(), "更新账户信息失败: ");
  }
  (void)audit::AddAuditLog(claims->UUID, audit::UserInfoChange,
                           "用户 " + claims->Name + " 更新账户基本信息如下：\n" +
                               ChangeLines(*me, username, name, email));
  // Read again after the update because the token carries user name and display name; the session
  // would otherwise keep the old ones.
  auto updated = GetUserByUUID(claims->UUID, false);
  if (!updated) return ResponseError(kInternal, updated.error());
  // IsOauth is carried over from the current session, so ChangePassword treats the renewed session
  // as it did the old one.
  auto token = auth::GenerateToken(
      auth::TokenUser{updated->UUID, updated->Username, updated->Name, updated->IsAdmin},
      claims->IsOauth, false);
  if (!token) return ResponseError(kInternal, token.error());
  Response r = Ok();
  // Replaces the session cookie in the same answer, so the client continues with the new token
  // without logging in again.
  r.headers.emplace_back("Set-Cookie", auth::SessionCookie(*token, auth::kTokenLifetimeSeconds));
  return r;
}

Response GetUserPermissions(Request& req) {
  std::string uuid;
  auto b = Binder::Query(req, "GetUserPermissionsRequest");
  b.Str("uuid", "UUID", &uuid, Required());
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  auto value = GetUserPermission(uuid);
  if (!value) {
    // Only a missing account carries this tag. A role that no longer exists is also of kind
    // NotFound but untagged, so it is answered as an internal error.
    if (value.error().Has(kAccountNotFoundTag)) return ResponseError(kNotFound, "用户不存在");
    return ResponseError(kInternal, "获取用户权限失败");
  }
  // Sent as a decimal string: the value has 64 bits, and clients that read JSON numbers as doubles
  // are exact only up to 2^53.
  return Ok(std::to_string(*value));
}

}  // namespace tamri::user::api
