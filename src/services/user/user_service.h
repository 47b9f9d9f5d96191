// Accounts: the `User` record and its update, the operations handlers and other slices call
// (accounts, passwords, permission values), and the service.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/page.h"
#include "core/service.h"
#include "db/db.h"

namespace tamri::user {

// An account as the service returns it; the password is never filled in answers.
struct User {
  std::string UUID;
  std::string Username;
  std::string Name;
  std::string Email;
  bool IsAdmin = false;
  std::vector<std::string> Roles;
  std::string Password;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// Requested changes of an update; absent fields stay as they are.
struct UserUpdate {
  std::string UUID;
  std::string Username;
  std::string Name;
  std::string Email;
  std::optional<bool> IsAdmin;
  std::optional<std::vector<std::string>> Roles;
};

// Tags of the slice's well-known errors, which handlers answer with their own codes (test with
// Error::Has): the account does not exist or is deleted ("账户不存在"), and the user name of an
// update belongs to another account ("账户名已存在").
inline constexpr std::string_view kAccountNotFoundTag = "account_not_found";
inline constexpr std::string_view kUsernameTakenTag = "username_taken";

using UserPage = Page<User>;

Result<void> CreateUser(const User& u);
Result<void> DeleteUser(const std::string& uuid);
Result<void> UpdateUser(const UserUpdate& u);
Result<UserPage> GetAllUsers(int64_t page, int64_t size, const std::string& name_filter,
                             bool show_deleted);
// The read GetAllUsers makes first, to be sent ahead with the session check.
db::Statement GetAllUsersStatement(int64_t page, int64_t size, const std::string& name_filter,
                                   bool show_deleted);
// A missing user: "账户不存在" (ErrorKind::NotFound).
Result<User> GetUserByUUID(const std::string& uuid, bool include_deleted);
Result<User> GetUserByName(const std::string& name);
// Display names of the users with these UUIDs, in one read; UUIDs without a user are absent.
Result<std::map<std::string, std::string>> GetUserNamesByUUIDs(const std::vector<std::string>& uuids,
                                                               bool include_deleted);
// The read of GetUserNamesByUUIDs, to be sent ahead with other reads (db::Database::Prefetch).
db::Statement GetUserNamesStatement(const std::vector<std::string>& uuids, bool include_deleted);
Result<std::string> GetUserPassword(const std::string& name);
Result<void> ResetUserPassword(const std::string& uuid, const std::string& password);
// A missing user: ErrorKind::NotFound; a wrong old password: "旧密码不正确" (ErrorKind::Forbidden).
Result<void> ChangeUserPassword(const std::string& uuid, const std::string& old_password,
                                const std::string& new_password, bool skip_old_check);
// Whether a live user has the UUID and, in the same read, the OR of its roles' values;
// `roles_ok` is false when a bound role no longer exists.
struct UserAccess {
  bool exists = false;
  uint64_t perm = 0;
  bool roles_ok = true;
};
// `read_ahead`: reads the request is known to make next, sent in the same round trip; when
// the user is live their results wait for the request's own reads (db::SetPrefetched).
Result<UserAccess> GetUserAccess(const std::string& uuid,
                                 const std::vector<db::Statement>& read_ahead = {});
// OR of the permission values of the user's roles; 0 without roles.
Result<uint64_t> GetUserPermission(const std::string& uuid);
// True when the stored hash of the live user with that name matches the password.
bool isValidCredentials(const std::string& username, const std::string& password);

class UserService : public Service {
 public:
  UserService() : Service(NewLogger("user"), "user service") {}
  std::string Name() const override { return "UserService"; }
  Result<void> Init() override;
};

}  // namespace tamri::user
