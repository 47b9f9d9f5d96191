#pragma once

#include "db/db.h"
#include "services/user/user_service.h"

namespace tamri::user {

std::vector<db::TableSpec> UserTables();

Result<void> StoreCreateUser(db::Database& d, User& u);
// Soft delete; no live row: the "record not found" error.
Result<void> StoreSoftDelete(db::Database& d, const std::string& uuid);
struct StoreChanges {
  std::optional<std::string> username, name, email;
  std::optional<bool> is_admin;
  std::optional<std::vector<std::string>> roles;
  bool empty() const { return !username && !name && !email && !is_admin && !roles; }
};
Result<void> StoreUpdate(db::Database& d, const std::string& uuid, const StoreChanges& c);
Result<User> StoreGetUser(db::Database& d, const std::string& uuid, bool include_deleted);
Result<User> StoreGetUserByName(db::Database& d, const std::string& name);
// The page read of StoreListUsers.
db::Statement ListUsersStatement(int64_t page, int64_t size, const std::string& filter,
                                 bool show_deleted);
Result<UserPage> StoreListUsers(db::Database& d, int64_t page, int64_t size,
                                const std::string& filter, bool show_deleted);
Result<int64_t> StoreCountAdmins(db::Database& d);
Result<void> StoreUpdatePassword(db::Database& d, const std::string& uuid, const std::string& pw);
// UUIDs of live users bound to the role.
Result<std::vector<std::string>> StoreUsersWithRole(db::Database& d, const std::string& role);

}  // namespace tamri::user
