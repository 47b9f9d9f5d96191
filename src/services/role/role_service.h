// Roles and permission bits: the `Role` record, the operations handlers and other slices call,
// and the service that creates the built-in super-administrator role.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/page.h"
#include "core/service.h"
#include "db/db.h"

namespace tamri::role {

enum Perm : uint64_t {
  PermBasic = 1,
  PermGlobalBuild = 2,
  PermPlatformConfig = 4,
  PermUserManage = 8,
  PermAudit = 16,
};

inline constexpr const char* kSuperAdminUUID = "00000000-0000-0000-0000-000000000000";

// (value AND permission) == permission
inline bool HasPerm(uint64_t value, uint64_t perm) { return (value & perm) == perm; }

struct Role {
  std::string UUID;
  std::string Name;
  std::string Desc;
  uint64_t Permission = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};

using RolePage = Page<Role>;

Result<void> CreateRole(Role role);
Result<void> DeleteRole(const std::string& uuid);
Result<void> UpdateRole(const Role& role);
Result<RolePage> GetAllRoles(int64_t page, int64_t size);
// The read GetAllRoles makes first, to be sent ahead with the session check.
db::Statement GetAllRolesStatement(int64_t page, int64_t size);
// A missing role: "角色不存在" (ErrorKind::NotFound).
Result<Role> GetRoleByUUID(const std::string& uuid);

class RoleService : public Service {
 public:
  RoleService() : Service(NewLogger("role"), "role service") {}
  std::string Name() const override { return "RoleService"; }
  Result<void> Init() override;
};

}  // namespace tamri::role
