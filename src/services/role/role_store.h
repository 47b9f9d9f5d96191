// The `roles` table: its spec and its SQL, and nothing else.
#pragma once

#include "db/db.h"
#include "services/role/role_service.h"

namespace tamri::role {

db::TableSpec RoleTable();

// Inserts after checking that no role has the name ("角色名已存在").
Result<void> StoreCreateRole(db::Database& d, Role& role);
// Refuses a role still bound to a user ("角色正在被用户使用，无法删除").
Result<void> StoreDeleteRole(db::Database& d, const std::string& uuid);
Result<void> StoreUpdateRole(db::Database& d, const Role& role);
Result<Role> StoreGetRole(db::Database& d, const std::string& uuid);
// The page read of StoreListRoles (page or size 0: every role).
db::Statement StoreListRolesStatement(int64_t page, int64_t size);
Result<RolePage> StoreListRoles(db::Database& d, int64_t page, int64_t size);

}  // namespace tamri::role
