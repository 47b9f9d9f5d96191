// The role operations and the service lifecycle.
#include "services/role/role_service.h"

#include "core/log.h"
#include "db/db.h"
#include "services/role/role_store.h"

namespace tamri::role {
namespace {

// The logger is built on the first call, and C++ guarantees that this happens once even when
// several threads arrive together.
const Log& L() {
  static const Log log = NewLogger("role");
  return log;
}

// Turns a null database pointer into an ordinary error. The result wraps a pointer, so after the
// check callers write **d to reach the database.
Result<db::Database*> Handle() {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  return d;
}

}  // namespace

// Takes the role by value because the store writes the generated UUID into it. The log line below
// prints that UUID, but the caller's own object is left unchanged.
Result<void> CreateRole(Role role) {
  if (role.Permission >= 32) return Fail("权限配置无效", ErrorKind::Invalid);
  auto d = Handle();
  if (!d) return Fail(d.error());
  if (auto r = StoreCreateRole(**d, role); !r) {
    L().Errorf("创建角色失败: {}", r.error());
    return r;
  }
  L().Debugf("创建角色成功，角色ID: {}", role.UUID);
  return {};
}

Result<void> DeleteRole(const std::string& uuid) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  // Reading the role first makes an unknown UUID fail with NotFound, where a bare DELETE would
  // match no row and report success.
  auto role = GetRoleByUUID(uuid);
  if (!role) {
    L().Errorf("获取角色失败: {}", role.error());
    return Fail(role.error());
  }
  if (auto r = StoreDeleteRole(**d, uuid); !r) {
    L().Errorf("删除角色失败: {}", r.error());
    return r;
  }
  L().Debugf("删除角色成功，角色名称: {}", role->Name);
  return {};
}

Result<void> UpdateRole(const Role& update) {
  if (update.Permission >= 32) return Fail("权限值不合法", ErrorKind::Invalid);
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto role = GetRoleByUUID(update.UUID);
  if (!role) {
    L().Errorf("获取角色失败: {}", role.error());
    return Fail(role.error());
  }
  // The store rewrites the whole row, so the changes are laid over the stored role first. An empty
  // string or a zero permission means "keep": with {dev, 3} stored, an update of {"", 7} writes
  // {dev, 7}.
  if (!update.Name.empty()) role->Name = update.Name;
  if (!update.Desc.empty()) role->Desc = update.Desc;
  if (update.Permission != 0) role->Permission = update.Permission;
  if (auto r = StoreUpdateRole(**d, *role); !r) {
    L().Errorf("更新角色信息失败: {}", r.error());
    return r;
  }
  return {};
}

Result<RolePage> GetAllRoles(int64_t page, int64_t size) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto r = StoreListRoles(**d, page, size);
  if (!r) L().Errorf("获取角色列表失败: {}", r.error());
  return r;
}

db::Statement GetAllRolesStatement(int64_t page, int64_t size) {
  return StoreListRolesStatement(page, size);
}

Result<Role> GetRoleByUUID(const std::string& uuid) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto r = StoreGetRole(**d, uuid);
  if (!r) {
    // The store's error is replaced by a fixed message but keeps the NotFound kind, which the
    // handlers test to choose their answer.
    if (r.error().Is(ErrorKind::NotFound)) {
      L().Errorf("角色不存在: {}", uuid);
      return Fail("角色不存在", ErrorKind::NotFound);
    }
    return Fail(r.error());
  }
  return r;
}

Result<void> RoleService::Init() {
  L().Info("initializing role service");
  db::Database* d = db::DB();
  if (!d) {
    L().Error("数据库连接未初始化");
    return Fail("数据库连接未初始化");
  }
  // The table must exist before the listing below can query it.
  if (auto r = db::MigrateModels({RoleTable()}); !r)
    return Fail(Wrapf(r.error(), "初始化角色数据库表失败: {}", r.error()));
  auto roles = StoreListRoles(*d, 1, 100);
  if (!roles) return Fail(Wrapf(roles.error(), "获取角色列表失败: {}", roles.error()));
  // The built-in role is created only while the table holds no role at all, so later starts leave
  // existing roles untouched. The total covers the whole table, whatever page size was asked for.
  if (roles->total == 0) {
    // 31 is 1+2+4+8+16, every bit of Perm. The fixed UUID is the one the handlers compare against
    // to protect this role.
    Role super{kSuperAdminUUID, "超级管理员", "默认角色，拥有全部权限", 31, "", ""};
    if (auto r = StoreCreateRole(*d, super); !r)
      return Fail(Wrapf(r.error(), "创建角色失败: {}", r.error()));
  }
  return {};
}

}  // namespace tamri::role
