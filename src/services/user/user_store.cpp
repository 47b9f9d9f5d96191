// SQL of the `users` and `user_roles` tables.
#include "services/user/user_store.h"

#include "core/log.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "core/util.h"
#include "services/user/password.h"

namespace tamri::user {
namespace {

// Reads and writes accounts and their role bindings. Deleting an account only sets deleted_at, so
// queries about live users filter on it, while name checks count deleted rows too. Writes that
// touch several rows run in one transaction, and an error returns before Commit. Some reads are
// split into a function that builds the statement and one that runs it, so the same statement can
// be sent ahead. kSelect and FromRow depend on each other through the column order.
const Log& L() {
  static const Log log = NewLogger("model");
  return log;
}

// Columns read for a User; the last one is the role list as a text array.
constexpr const char* kSelect =
    "SELECT u.uuid, u.username, u.name, COALESCE(u.email, ''), u.is_admin, u.created_at, "
    "u.updated_at, COALESCE((SELECT array_agg(ur.role_dao_uuid ORDER BY ur.role_dao_uuid) "
    "FROM user_roles ur WHERE ur.user_dao_uuid = u.uuid), '{}') ";

// Splits PostgreSQL's text form of an array into its elements: {a,"b,c"} gives "a" and "b,c".
std::vector<std::string> ParseTextArray(std::string_view a) {
  std::vector<std::string> out;
  // Anything too short to hold both braces counts as empty.
  if (a.size() < 2) return out;
  a = a.substr(1, a.size() - 2);
  // Without this return, {} would reach the final push_back and give one empty element instead of
  // none.
  if (a.empty()) return out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (quoted) {
      // Inside quotes a backslash makes the next character literal, so \" does not end the
      // element.
      if (c == '\\' && i + 1 < a.size()) {
        cur.push_back(a[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        cur.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next element is
      // collected.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last element has no comma behind it and is added here.
  out.push_back(std::move(cur));
  return out;
}

// The indexes follow the column order of kSelect, so the two must change together. Password stays
// empty because kSelect does not read it, and the total that list queries append as column 8 is
// left to StoreListUsers.
User FromRow(const db::Rows& r, int i) {
  User u;
  u.UUID = r.Str(i, 0);
  u.Username = r.Str(i, 1);
  u.Name = r.Str(i, 2);
  u.Email = r.Str(i, 3);
  u.IsAdmin = r.Bool(i, 4);
  u.CreatedAt = FormatLocal(r.Time(i, 5));
  u.UpdatedAt = FormatLocal(r.Time(i, 6));
  u.Roles = ParseTextArray(r.Text(i, 7));
  return u;
}

}  // namespace

std::vector<db::TableSpec> UserTables() {
  // The password column holds the bcrypt hash. email may be NULL, which is why kSelect turns it
  // into an empty string. user_roles declares no reference to the roles table, so a binding can
  // outlive its role; the access read detects that.
  return {{"users",
           {{"uuid", "varchar(36)", "PRIMARY KEY"},
            {"username", "varchar(255)", "NOT NULL"},
            {"name", "varchar(255)", "NOT NULL"},
            {"password", "varchar(255)", "NOT NULL"},
            {"is_admin", "boolean", "NOT NULL DEFAULT false"},
            {"email", "varchar(255)", ""},
            {"deleted_at", "timestamptz", ""},
            {"created_at", "timestamptz", ""},
            {"updated_at", "timestamptz", ""}},
           {},
           {{"idx_username_deleted", {"username", "deleted_at"}, true},
            {"idx_users_deleted_at", {"deleted_at"}}}},
          {"user_roles",
           {{"user_dao_uuid", "varchar(36)", "NOT NULL"},
            {"role_dao_uuid", "varchar(36)", "NOT NULL"}},
           {"user_dao_uuid", "role_dao_uuid"},
           {{"idx_user_roles_role", {"role_dao_uuid"}}}}};
}

// Checks the name, inserts the account and binds its roles in one transaction, so no account
// becomes visible without its roles. A UUID generated on the way is left in `u` for the caller.
Result<void> StoreCreateUser(db::Database& d, User& u) {
  auto tx = d.Begin();
  if (!tx) return Fail(tx.error());
  // Two creations of one name queue behind each other instead of both passing the check.
  if (auto r = tx->Exec("SELECT pg_advisory_xact_lock(hashtext('users:' || $1))", {u.Username}); !r)
    return Fail(r.error());
  // The advisory lock lasts until the transaction ends, so this count stays valid against other
  // creations of the name until the insert is committed.
  auto n = tx->Exec(
      "SELECT count(*), count(*) FILTER (WHERE deleted_at IS NOT NULL) FROM users WHERE username = $1",
      {u.Username});
  if (!n) return Fail(n.error());
  // A name stays reserved after its account is deleted. Counts of 1 and 0 mean a live account has
  // it; 1 and 1 mean a deleted one had it, which gives the second message.
  if (n->Int(0, 0) > 0) {
    if (n->Int(0, 1) == 0) return Fail("账户已存在");
    return Fail("存在历史同用户名账户，禁止添加");
  }
  // A UUID set by the caller is kept.
  if (u.UUID.empty()) u.UUID = GenerateUUID();
  // bcrypt is slow by design, so a name that is refused above costs no hashing.
  auto hash = HashPassword(u.Password);
  if (!hash) return Fail(hash.error());
  auto ins = tx->Exec(
      "INSERT INTO users (uuid, username, name, password, is_admin, email, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, now(), now())",
      {u.UUID, u.Username, u.Name, db::Secret(*hash), u.IsAdmin, u.Email});
  if (!ins) return Fail(ins.error());
  for (const auto& role : u.Roles) {
    auto r = tx->Exec("INSERT INTO user_roles (user_dao_uuid, role_dao_uuid) VALUES ($1, $2)",
                      {u.UUID, role});
    if (!r) return Fail(Wrapf(r.error(), "关联角色失败: {}", r.error()));
  }
  if (auto c = tx->Commit(); !c) return Fail(Wrapf(c.error(), "提交事务失败: {}", c.error()));
  L().Infof("创建账户成功: {}, UUID: {}", u.Username, u.UUID);
  return {};
}

Result<void> StoreDeleteUser(db::Database& d, const std::string& uuid) {
  auto tx = d.Begin();
  if (!tx) return Fail(tx.error());
  // The bindings are really deleted, unlike the account row, so a deleted account no longer counts
  // as a holder of any role.
  if (auto r = tx->Exec("DELETE FROM user_roles WHERE user_dao_uuid = $1", {uuid}); !r)
    return Fail(Error::Wrap("清除角色关联失败", r.error()));
  auto r = tx->Exec(
      "UPDATE users SET deleted_at = now() WHERE uuid = $1 AND deleted_at IS NULL", {uuid});
  if (!r) return Fail(Error::Wrap("软删除用户失败", r.error()));
  // No live row matched: the user is unknown or already deleted. Returning before Commit keeps the
  // removal of the bindings above from taking effect.
  if (r->affected() == 0) {
    L().Infof("用户不存在或已被删除: {}", uuid);
    return Fail(RecordNotFound());
  }
  return tx->Commit();
}

Result<void> StoreUpdateUser(db::Database& d, const std::string& uuid, const UserChanges& c) {
  // An empty change opens no transaction and does not touch updated_at.
  if (c.empty()) return {};
  auto tx = d.Begin();
  if (!tx) return Fail(tx.error());
  // The new list replaces the old one completely; both steps share the transaction, so other
  // connections do not see the user without roles in between.
  if (c.roles) {
    if (auto r = tx->Exec("DELETE FROM user_roles WHERE user_dao_uuid = $1", {uuid}); !r)
      return Fail(Wrapf(r.error(), "清除旧角色失败: {}", r.error()));
    for (const auto& role : *c.roles) {
      auto r = tx->Exec("INSERT INTO user_roles (user_dao_uuid, role_dao_uuid) VALUES ($1, $2)",
                        {uuid, role});
      if (!r) return Fail(Wrapf(r.error(), "添加角色关联失败(role:{}): {}", role, r.error()));
    }
  }
  std::vector<std::string> sets;
  db::Params params{uuid};
  // Takes the placeholder number from the size of the list after the push. As $1 is the UUID, a
  // change of name and e-mail gives "name = $2, email = $3". The column names are literals from
  // the calls below; only values become parameters.
  auto add = [&](const char* col, db::Param p) {
    params.push_back(std::move(p));
    sets.push_back(fmt::format("{} = ${}", col, params.size()));
  };
  if (c.username) add("username", *c.username);
  if (c.name) add("name", *c.name);
  if (c.email) add("email", *c.email);
  if (c.is_admin) add("is_admin", *c.is_admin);
  // Added in every case, so the SET list is never empty, even when only the roles change.
  sets.push_back("updated_at = now()");
  auto r = tx->Exec(fmt::format("UPDATE users SET {} WHERE uuid = $1", Join(sets, ", ")), params);
  if (!r) return Fail(Wrapf(r.error(), "更新用户信息失败: {}", r.error()));
  return tx->Commit();
}

Result<User> StoreGetUser(db::Database& d, const std::string& uuid, bool include_deleted) {
  // The role list comes from the sub-select in kSelect, so one read is enough for the whole User.
  auto r = d.QueryRow(std::string(kSelect) + "FROM users u WHERE u.uuid = $1" +
                          (include_deleted ? "" : " AND u.deleted_at IS NULL"),
                      {uuid});
  if (!r) return Fail(r.error());
  return FromRow(*r, 0);
}

db::Statement StoreGetUserNamesInStatement(const db::Statement& uuids, bool include_deleted) {
  // The given query is embedded as it is. Its placeholders keep their numbers because no parameter
  // is added here. The condition on deleted_at belongs to the join: in a WHERE clause it would
  // remove the row of a deleted user, whereas here the UUID stays and its name becomes NULL.
  return {"SELECT q.uuid, u.name FROM (SELECT DISTINCT uuid FROM (" + uuids.sql +
              ") AS s(uuid)) AS q LEFT JOIN users u ON u.uuid = q.uuid" +
              (include_deleted ? "" : " AND u.deleted_at IS NULL"),
          uuids.params};
}

Result<std::map<std::string, std::optional<std::string>>> StoreGetUserNamesIn(
    db::Database& d, const db::Statement& uuids, bool include_deleted) {
  db::Statement st = StoreGetUserNamesInStatement(uuids, include_deleted);
  auto r = d.Exec(st.sql, st.params);
  if (!r) return Fail(r.error());
  std::map<std::string, std::optional<std::string>> out;
  for (int i = 0; i < r->size(); ++i)
    out[r->Str(i, 0)] = r->IsNull(i, 1) ? std::nullopt : std::optional<std::string>(r->Str(i, 1));
  return out;
}

// At most one live account is expected per name; deleted ones are not found by name.
Result<User> StoreGetUserByName(db::Database& d, const std::string& name) {
  auto r = d.QueryRow(
      std::string(kSelect) + "FROM users u WHERE u.username = $1 AND u.deleted_at IS NULL", {name});
  if (!r) return Fail(r.error());
  return FromRow(*r, 0);
}

namespace {

// "WHERE true" lets further conditions be appended with AND in both cases. The filter is written
// as $1, so `params` must be empty on entry and other parameters may be added only afterwards. It
// matches as a substring of the user name, not of the display name.
std::string ListUsersWhere(const std::string& filter, bool show_deleted, db::Params* params) {
  std::string where = show_deleted ? " WHERE true" : " WHERE u.deleted_at IS NULL";
  if (!filter.empty()) {
    params->push_back("%" + filter + "%");
    where += " AND u.username LIKE $1";
  }
  return where;
}

}  // namespace

db::Statement StoreListUsersStatement(int64_t page, int64_t size, const std::string& filter,
                                 bool show_deleted) {
  db::Statement st;
  std::string where = ListUsersWhere(filter, show_deleted, &st.params);
  st.params.push_back(size);
  // Pages count from 1: page 3 with size 20 skips 40 rows.
  st.params.push_back((page - 1) * size);
  // The total rides along with the page; only an empty page needs a separate count. The page
  // bounds are sub-selects so that the plan does not depend on them: PostgreSQL keeps one plan
  // for the statement instead of planning every call (the table is small).
  st.sql = std::string(kSelect) + ", count(*) OVER () FROM users u" + where +
           fmt::format(" ORDER BY u.created_at DESC, u.uuid LIMIT (SELECT ${}::bigint) "
                       "OFFSET (SELECT ${}::bigint)",
                       st.params.size() - 1, st.params.size());
  return st;
}

Result<UserPage> StoreListUsers(db::Database& d, int64_t page, int64_t size,
                                const std::string& filter, bool show_deleted) {
  // Uses the statement builder, so the text and parameters equal those of a read sent ahead for
  // the same page.
  db::Statement st = StoreListUsersStatement(page, size, filter, show_deleted);
  auto r = d.Exec(st.sql, st.params);
  if (!r) return Fail(r.error());
  UserPage out;
  for (int i = 0; i < r->size(); ++i) out.items.push_back(FromRow(*r, i));
  if (!r->empty()) {
    // Each row carries the total behind the eight columns of kSelect, hence index 8; the first row
    // is enough.
    out.total = r->Int(0, 8);
  } else {
    // With 30 users, page 5 of size 20 has no row to carry the total, so this count still reports
    // 30. The WHERE clause is rebuilt with fresh parameters, as the statement's own list also
    // holds size and offset.
    db::Params params;
    std::string where = ListUsersWhere(filter, show_deleted, &params);
    auto n = d.Exec("SELECT count(*) FROM users u" + where, params);
    if (!n) return Fail(n.error());
    out.total = n->Int(0, 0);
  }
  return out;
}

Result<int64_t> StoreCountAdmins(db::Database& d) {
  // Counts the is_admin flag alone, whatever roles the users have.
  auto r = d.Exec("SELECT count(*) FROM users WHERE is_admin AND deleted_at IS NULL");
  if (!r) return Fail(r.error());
  return r->Int(0, 0);
}

Result<bool> StoreUsernameTaken(db::Database& d, const std::string& username,
                                const std::string& except_uuid) {
  // Deleted accounts count as well, in line with StoreCreateUser, which refuses their names too.
  // The excluded UUID lets an account keep its own name.
  auto r = d.Exec("SELECT count(*) FROM users WHERE username = $1 AND uuid <> $2",
                  {username, except_uuid});
  if (!r) return Fail(r.error());
  return r->Int(0, 0) > 0;
}

Result<std::string> StoreGetPasswordHash(db::Database& d, const std::string& username) {
  auto r = d.QueryRow("SELECT password FROM users WHERE username = $1 AND deleted_at IS NULL",
                      {username});
  if (!r) return Fail(r.error());
  return r->Str(0, 0);
}

Result<std::string> StoreGetPasswordHashByUUID(db::Database& d, const std::string& uuid) {
  // Limited to live users, so a deleted account ends as not found before a password is compared.
  auto r = d.QueryRow("SELECT password FROM users WHERE uuid = $1 AND deleted_at IS NULL", {uuid});
  if (!r) return Fail(r.error());
  return r->Str(0, 0);
}

Result<void> StoreUpdatePassword(db::Database& d, const std::string& uuid, const std::string& pw) {
  // Hashes first, so a password that HashPassword refuses leaves the row unchanged.
  auto hash = HashPassword(pw);
  if (!hash) return Fail(hash.error());
  auto r = d.Exec("UPDATE users SET password = $2, updated_at = now() WHERE uuid = $1",
                  {uuid, db::Secret(*hash)});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<std::string>> StoreListUsersWithRole(db::Database& d, const std::string& role) {
  // Deleted users are left out, so the result can be counted as the holders still able to use the
  // role.
  auto r = d.Exec(
      "SELECT u.uuid FROM users u JOIN user_roles ur ON ur.user_dao_uuid = u.uuid "
      "WHERE ur.role_dao_uuid = $1 AND u.deleted_at IS NULL",
      {role});
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(r->Str(i, 0));
  return out;
}

db::Statement StoreUserAccessStatement(const std::string& uuid) {
  // Grouping by u.uuid gives no row for a missing user; without it the aggregates would give one
  // row of zeros. Role values 1 and 4 combine to 5, and a user without roles gets 0 through
  // COALESCE. The two counts compare bindings with roles that still exist: three bindings with one
  // role gone give 3 and 2.
  static const std::string kAccess =
      "SELECT COALESCE(bit_or(r.perm), 0), count(ur.role_dao_uuid), count(r.uuid) "
      "FROM users u LEFT JOIN user_roles ur ON ur.user_dao_uuid = u.uuid "
      "LEFT JOIN roles r ON r.uuid = ur.role_dao_uuid "
      "WHERE u.uuid = $1 AND u.deleted_at IS NULL GROUP BY u.uuid";
  return {kAccess, {uuid}, true};
}

UserAccess StoreReadUserAccess(const db::Rows& rows) {
  UserAccess a;
  // No row means no live user; exists stays false and the other fields keep their defaults.
  if (rows.empty()) return a;
  a.exists = true;
  // PostgreSQL has only signed integers, so a value with the top bit set arrives negative; the
  // cast keeps all 64 bits.
  a.perm = static_cast<uint64_t>(rows.Int(0, 0));
  // Equal counts mean each bound role was found. A user without roles has 0 and 0 and passes.
  a.roles_ok = rows.Int(0, 1) == rows.Int(0, 2);
  return a;
}

}  // namespace tamri::user
