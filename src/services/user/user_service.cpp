// The user operations (accounts, passwords, permission values) and the service lifecycle.
#include "services/user/user_service.h"

#include <algorithm>
#include <cstdlib>

#include "core/log.h"
#include "db/db.h"
#include "services/role/role_service.h"
#include "services/user/password.h"
#include "services/user/user_store.h"

namespace tamri::user {
namespace {

// Applies the account rules and leaves the SQL to the Store functions. Operations that run queries
// first fetch the shared database handle, then check their rules, then write, and lookups turn the
// store's not-found into one tagged account error. Deletions and role changes keep at least one
// live holder of the super-administrator role. UserService::Init has to run before the rest, since
// it creates the tables, gives role-less accounts a role and creates the first administrator in an
// empty database.
const Log& L() {
  static const Log log = NewLogger("user");
  return log;
}

// Turns a missing connection into an ordinary error. Callers hold a Result around a pointer, which
// is why they write **d to reach the database.
Result<db::Database*> Handle() {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  return d;
}

// The kind alone would be ambiguous, since a vanished role is NotFound too; the tag lets handlers
// recognise precisely this case.
Error NotFoundAccount() {
  return Error("账户不存在", ErrorKind::NotFound).WithTag(kAccountNotFoundTag);
}

// True when the user holds the super-administrator role and no other live user does.
Result<bool> OnlySuperAdmin(db::Database& d, const User& u) {
  // The roles are already loaded, so a user without this role costs no query.
  if (std::find(u.Roles.begin(), u.Roles.end(), role::kSuperAdminUUID) == u.Roles.end())
    return false;
  auto holders = StoreListUsersWithRole(d, role::kSuperAdminUUID);
  if (!holders) return Fail("获取超级用户列表失败");
  // The user is normally one of the holders: a count of 1 means nobody else is left, while 2 lets
  // the change go ahead.
  return holders->size() <= 1;
}

}  // namespace

Result<void> CreateUser(const User& input) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  // All roles are checked before the store is called, so an unknown role leaves no trace in the
  // tables.
  for (const auto& r : input.Roles) {
    if (auto role = role::GetRoleByUUID(r); !role) {
      L().Errorf("获取角色失败: {}", role.error());
      return Fail("获取角色失败");
    }
  }
  // StoreCreateUser fills in the generated UUID, so it needs a copy it can change; the caller does
  // not get the UUID back.
  User u = input;
  if (auto r = StoreCreateUser(**d, u); !r) {
    L().Infof("创建账户失败: {}", r.error());
    return r;
  }
  L().Debugf("创建账户成功，账户ID: {}", u.UUID);
  return {};
}

Result<void> DeleteUser(const std::string& uuid) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto u = GetUserByUUID(uuid, false);
  if (!u) return Fail(u.error());
  // Tested before the write, as StoreDeleteUser removes the role bindings without looking at who
  // else holds them.
  auto only = OnlySuperAdmin(**d, *u);
  if (!only) return Fail(only.error());
  if (*only) return Fail("需至少保留一个绑定超级管理员角色的用户");
  auto r = StoreDeleteUser(**d, uuid);
  // The user was live at the lookup above; not-found here means it was deleted in between, and
  // gets the same tagged error.
  if (!r && r.error().Is(ErrorKind::NotFound)) return Fail(NotFoundAccount());
  return r;
}

Result<void> UpdateUser(const UserUpdate& req) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto u = GetUserByUUID(req.UUID, false);
  if (!u) return Fail(u.error());
  // Collects only the columns to write. Each rule below either returns an error or adds to it, and
  // nothing is stored until all have passed.
  UserChanges c;
  // Sending the current name again skips the query. For a new name the user's own row is excluded
  // from the search.
  if (!req.Username.empty() && req.Username != u->Username) {
    auto taken = StoreUsernameTaken(**d, req.Username, req.UUID);
    if (!taken) return Fail(taken.error());
    if (*taken)
      return Fail(Error("账户名已存在", ErrorKind::Invalid).WithTag(kUsernameTakenTag));
  }
  if (!req.Username.empty()) c.username = req.Username;
  if (!req.Name.empty()) c.name = req.Name;
  if (!req.Email.empty()) c.email = req.Email;
  // The flag is changed only for accounts without roles; for the others it is ignored without an
  // error.
  if (u->Roles.empty() && req.IsAdmin && *req.IsAdmin != u->IsAdmin) {
    if (!*req.IsAdmin) {
      auto admins = StoreCountAdmins(**d);
      if (!admins) return Fail("获取超级用户列表失败");
      // The request takes the flag from a user who has it, so a count of 1 means this very account
      // is the last administrator. With two, the change passes.
      if (*admins == 1) return Fail("需至少保留一个管理员账户");
    }
    c.is_admin = *req.IsAdmin;
  }
  if (req.Roles) {
    // An absent list leaves the roles alone; a present one replaces them all and may not be empty.
    if (req.Roles->empty()) return Fail("用户至少需要绑定一个角色");
    bool keeps_super = std::find(req.Roles->begin(), req.Roles->end(), role::kSuperAdminUUID) !=
                       req.Roles->end();
    // Only a list without the super-administrator role can take it away, so the holders are
    // counted just in that case.
    if (!keeps_super) {
      auto only = OnlySuperAdmin(**d, *u);
      if (!only) return Fail(only.error());
      if (*only) return Fail("需至少保留一个绑定超级管理员角色的用户");
    }
    c.roles = *req.Roles;
  }
  // Returning here also leaves updated_at untouched when nothing was asked for.
  if (c.empty()) {
    L().Debug("没有需要更新的字段");
    return {};
  }
  return StoreUpdateUser(**d, req.UUID, c);
}

Result<UserPage> GetAllUsers(int64_t page, int64_t size, const std::string& name_filter,
                             bool show_deleted) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  return StoreListUsers(**d, page, size, name_filter, show_deleted);
}

db::Statement GetAllUsersStatement(int64_t page, int64_t size, const std::string& name_filter,
                                   bool show_deleted) {
  return StoreListUsersStatement(page, size, name_filter, show_deleted);
}

// With include_deleted false a deleted account looks the same as one that never existed.
Result<User> GetUserByUUID(const std::string& uuid, bool include_deleted) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto r = StoreGetUser(**d, uuid, include_deleted);
  if (!r && r.error().Is(ErrorKind::NotFound)) return Fail(NotFoundAccount());
  return r;
}

Result<std::map<std::string, std::string>> GetUserNamesByUUIDs(
    const std::vector<std::string>& uuids, bool include_deleted) {
  std::map<std::string, std::string> out;
  if (uuids.empty()) return out;
  // The UUIDs travel as a single array parameter, so the SQL text is the same for one UUID or a
  // hundred.
  auto names =
      GetUserNamesIn({"SELECT unnest($1::text[])", {db::TextArray(uuids)}}, include_deleted);
  if (!names) return Fail(names.error());
  for (auto& [uuid, name] : *names)
    if (name) out.emplace(uuid, std::move(*name));
  return out;
}

// `uuids` is a query yielding one column of UUIDs. Unlike GetUserNamesByUUIDs, the result keeps an
// entry without a name for each UUID that has no matching user.
Result<std::map<std::string, std::optional<std::string>>> GetUserNamesIn(
    const db::Statement& uuids, bool include_deleted) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  return StoreGetUserNamesIn(**d, uuids, include_deleted);
}

db::Statement GetUserNamesInStatement(const db::Statement& uuids, bool include_deleted) {
  return StoreGetUserNamesInStatement(uuids, include_deleted);
}

Result<User> GetUserByName(const std::string& name) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto r = StoreGetUserByName(**d, name);
  if (!r && r.error().Is(ErrorKind::NotFound)) return Fail(NotFoundAccount());
  return r;
}

// Returns the stored bcrypt hash of a live user, for CheckPassword.
Result<std::string> GetUserPassword(const std::string& name) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto r = StoreGetPasswordHash(**d, name);
  if (!r && r.error().Is(ErrorKind::NotFound)) return Fail(NotFoundAccount());
  return r;
}

Result<void> ResetUserPassword(const std::string& uuid, const std::string& password) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  // Takes the plain password: the store hashes it, so hashing here as well would make it unusable
  // for login.
  return StoreUpdatePassword(**d, uuid, password);
}

Result<void> ChangeUserPassword(const std::string& uuid, const std::string& old_password,
                                const std::string& new_password, bool skip_old_check) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  // Both branches make sure the account is live, because the UPDATE at the end filters on the UUID
  // alone.
  if (!skip_old_check) {
    auto hash = StoreGetPasswordHashByUUID(**d, uuid);
    if (!hash) {
      if (hash.error().Is(ErrorKind::NotFound)) return Fail(NotFoundAccount());
      return Fail(hash.error());
    }
    if (!CheckPassword(*hash, old_password)) {
      L().Info("旧密码验证失败");
      return Fail("旧密码不正确", ErrorKind::Forbidden);
    }
  } else if (auto u = GetUserByUUID(uuid, false); !u) {
    return Fail(u.error());
  }
  return StoreUpdatePassword(**d, uuid, new_password);
}

Result<UserAccess> GetUserAccess(const std::string& uuid,
                                 const std::vector<db::Statement>& read_ahead) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  // The access read and the reads sent ahead, each from the read cache or else in one round
  // trip.
  std::vector<db::Statement> all{StoreUserAccessStatement(uuid)};
  // The access read stays at index 0, so the result at i belongs to read_ahead[i - 1].
  all.insert(all.end(), read_ahead.begin(), read_ahead.end());
  auto results = (*d)->ExecCachedPipeline(all);
  if (!results) return Fail(results.error());
  if (!results->front()) return Fail(results->front().error());
  UserAccess a = StoreReadUserAccess(*results->front());
  // Without a live user the results of the other reads are dropped and nothing is handed on.
  if (!a.exists) return a;
  // A read that failed is not handed on and does not fail the access check; the request's own read
  // then has to fetch it.
  for (size_t i = 1; i < all.size(); ++i)
    if ((*results)[i]) db::SetPrefetched(read_ahead[i - 1], std::move(*(*results)[i]));
  return a;
}

Result<uint64_t> GetUserPermission(const std::string& uuid) {
  auto access = GetUserAccess(uuid);
  if (!access) return Fail(access.error());
  if (!access->exists) return Fail(NotFoundAccount());
  // With a vanished role the OR would cover only the remaining ones, so an error is returned
  // instead of a partial value.
  if (!access->roles_ok) return Fail("角色不存在", ErrorKind::NotFound);
  return access->perm;
}

bool isValidCredentials(const std::string& username, const std::string& password) {
  auto hash = GetUserPassword(username);
  // Any lookup failure, be it an unknown name or a database error, counts as no match.
  if (!hash) return false;
  return CheckPassword(*hash, password);
}

Result<void> UserService::Init() {
  L().Info("initializing user service");
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  // The tables must exist before the listing below reads them.
  if (auto r = db::MigrateModels(UserTables()); !r)
    return Fail(Wrapf(r.error(), "初始化用户数据库表失败: {}", r.error()));
  int64_t live = 0;
  // Reads pages of 100 until a short one: 250 users take three reads, and exactly 200 also take
  // three, the last one empty. Updates inside the loop do not shift the pages, as the order rests
  // on created_at and uuid.
  for (int64_t page = 1;; ++page) {
    auto users = StoreListUsers(*d, page, 100, "", false);
    if (!users) return Fail(Wrapf(users.error(), "获取用户列表失败: {}", users.error()));
    live = users->total;
    for (const auto& u : users->items) {
      // Accounts without a role are given the super-administrator role, with no other field set. A
      // failure is ignored; the account is still without roles at the next start and is tried
      // again.
      if (!u.Roles.empty()) continue;
      UserUpdate up;
      up.UUID = u.UUID;
      up.Roles = std::vector<std::string>{role::kSuperAdminUUID};
      (void)UpdateUser(up);
    }
    if (users->items.size() < 100) break;
  }
  // Deleted accounts are not counted, so a database holding only deleted ones gets here too.
  if (live == 0) {
    const char* pw = std::getenv("TAMRI_INIT_ADMIN_PASSWORD");
    // A variable set to the empty string is treated like an unset one.
    if (pw && *pw) {
      User admin;
      admin.Username = "admin";
      admin.Name = "admin";
      admin.Password = pw;
      admin.IsAdmin = true;
      admin.Roles = {role::kSuperAdminUUID};
      // A failure is only logged and Init still succeeds. A deleted account named "admin", for
      // example, makes the store refuse the name.
      if (auto r = StoreCreateUser(*d, admin); !r)
        L().Errorf("创建初始管理员账户失败: {}", r.error());
      else
        L().Info("已创建初始管理员账户 admin（密码取自环境变量 TAMRI_INIT_ADMIN_PASSWORD）");
    } else {
      L().Warn(
          "数据库中没有任何账户：设置环境变量 TAMRI_INIT_ADMIN_PASSWORD 后重启服务，将创建初始管理员账户 "
          "admin");
    }
  }
  return {};
}

}  // namespace tamri::user
