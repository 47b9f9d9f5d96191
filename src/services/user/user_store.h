// The `users` and `user_roles` tables: their specs and their SQL, and nothing else.
#pragma once

#include "db/db.h"
#include "services/user/user_service.h"

namespace tamri::user {

std::vector<db::TableSpec> UserTables();

Result<void> StoreCreateUser(db::Database& d, User& u);
// Soft delete; no live row: the "record not found" error.
Result<void> StoreDeleteUser(db::Database& d, const std::string& uuid);
// The columns an update sets; absent ones stay as they are.
struct UserChanges {
  std::optional<std::string> username, name, email;
  std::optional<bool> is_admin;
  std::optional<std::vector<std::string>> roles;
  bool empty() const { return !username && !name && !email && !is_admin && !roles; }
};
Result<void> StoreUpdateUser(db::Database& d, const std::string& uuid, const UserChanges& c);
Result<User> StoreGetUser(db::Database& d, const std::string& uuid, bool include_deleted);
Result<User> StoreGetUserByName(db::Database& d, const std::string& name);
// The read of StoreGetUserNames.
db::Statement StoreGetUserNamesStatement(const std::vector<std::string>& uuids,
                                         bool include_deleted);
// UUID -> display name of the users among `uuids`.
Result<std::map<std::string, std::string>> StoreGetUserNames(db::Database& d,
                                                             const std::vector<std::string>& uuids,
                                                             bool include_deleted);
// The page read of StoreListUsers.
db::Statement StoreListUsersStatement(int64_t page, int64_t size, const std::string& filter,
                                 bool show_deleted);
Result<UserPage> StoreListUsers(db::Database& d, int64_t page, int64_t size,
                                const std::string& filter, bool show_deleted);
Result<int64_t> StoreCountAdmins(db::Database& d);
// True when an account other than `except_uuid` has the user name (deleted ones included).
Result<bool> StoreUsernameTaken(db::Database& d, const std::string& username,
                                const std::string& except_uuid);
// The stored password hash of the live user with the name or UUID; none: "record not found".
Result<std::string> StoreGetPasswordHash(db::Database& d, const std::string& username);
Result<std::string> StoreGetPasswordHashByUUID(db::Database& d, const std::string& uuid);
Result<void> StoreUpdatePassword(db::Database& d, const std::string& uuid, const std::string& pw);
// UUIDs of live users bound to the role.
Result<std::vector<std::string>> StoreListUsersWithRole(db::Database& d, const std::string& role);
// The read of GetUserAccess: whether the live user exists, the OR of its roles' values and
// whether every bound role exists; StoreReadUserAccess turns its rows into the answer.
db::Statement StoreUserAccessStatement(const std::string& uuid);
UserAccess StoreReadUserAccess(const db::Rows& rows);

}  // namespace tamri::user
