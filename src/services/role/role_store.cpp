// SQL of the `roles` table.
#include "services/role/role_store.h"

#include "core/log.h"
#include "core/timefmt.h"
#include "core/util.h"

namespace tamri::role {
namespace {

// FromRow reads these columns by position, so a change of order or number must be made there too,
// and in StoreListRoles, which expects the total right after them. "desc" is quoted because it is
// an SQL keyword, and COALESCE covers the column being nullable.
constexpr const char* kColumns =
    "uuid, name, COALESCE(\"desc\", ''), perm, created_at, updated_at";

Role FromRow(const db::Rows& r, int i) {
  return Role{r.Str(i, 0), r.Str(i, 1), r.Str(i, 2), static_cast<uint64_t>(r.Int(i, 3)),
              FormatLocal(r.Time(i, 4)), FormatLocal(r.Time(i, 5))};
}

}  // namespace

db::TableSpec RoleTable() {
  return {"roles",
          {{"uuid", "varchar(36)", "PRIMARY KEY"},
           {"name", "varchar(255)", "NOT NULL"},
           {"desc", "text", ""},
           {"perm", "integer", "NOT NULL"},
           {"created_at", "timestamptz", ""},
           {"updated_at", "timestamptz", ""}},
          {},
          {{"idx_roles_created_at", {"created_at"}}}};
}

// Counts the roles with this name before inserting and fails on a match.
Result<void> StoreCreateRole(db::Database& d, Role& role) {
  auto n = d.Exec("SELECT count(*) FROM roles WHERE name = $1", {role.Name});
  if (!n) {
    NewLogger("role").Errorf("检查角色名失败: {}", n.error());
    return Fail(n.error());
  }
  if (n->Int(0, 0) > 0) return Fail("角色名已存在");
  // A UUID that is already set is kept, which lets Init create the built-in role under its fixed
  // one. A generated UUID is written back through the reference.
  if (role.UUID.empty()) role.UUID = GenerateUUID();
  auto r = d.Exec(
      "INSERT INTO roles (uuid, name, \"desc\", perm, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, now(), now())",
      {role.UUID, role.Name, role.Desc, static_cast<long long>(role.Permission)});
  if (!r) return Fail(r.error());
  return {};
}

Result<void> StoreDeleteRole(db::Database& d, const std::string& uuid) {
  // user_roles links users to roles; a single remaining link blocks the delete.
  auto n = d.Exec("SELECT count(*) FROM user_roles WHERE role_dao_uuid = $1", {uuid});
  if (!n) return Fail(n.error());
  if (n->Int(0, 0) > 0) return Fail("角色正在被用户使用，无法删除");
  auto r = d.Exec("DELETE FROM roles WHERE uuid = $1", {uuid});
  if (!r) return Fail(r.error());
  return {};
}

// Overwrites name, description and permission with whatever is passed, empty values included, so
// the caller must supply the complete role. An unknown UUID changes no row and still returns
// success.
Result<void> StoreUpdateRole(db::Database& d, const Role& role) {
  auto r = d.Exec(
      "UPDATE roles SET name = $2, \"desc\" = $3, perm = $4, updated_at = now() WHERE uuid = $1",
      {role.UUID, role.Name, role.Desc, static_cast<long long>(role.Permission)});
  if (!r) return Fail(r.error());
  return {};
}

Result<Role> StoreGetRole(db::Database& d, const std::string& uuid) {
  auto r = d.QueryRow(fmt::format("SELECT {} FROM roles WHERE uuid = $1", kColumns), {uuid});
  if (!r) return Fail(r.error());
  return FromRow(*r, 0);
}

// The window count is computed before LIMIT applies, so each row carries the full total. The uuid
// in the ordering breaks ties between equal creation times, so a role can't move between pages
// from one query to the next.
db::Statement StoreListRolesStatement(int64_t page, int64_t size) {
  // The total rides along with the page; only an empty page needs a separate count.
  db::Statement st{fmt::format("SELECT {}, count(*) OVER () FROM roles ORDER BY created_at DESC, uuid",
                               kColumns),
                   {}};
  if (page > 0 && size > 0) {
    // The page bounds as sub-selects: the plan does not depend on them, so PostgreSQL keeps
    // one plan for the statement instead of planning every call (the table is small).
    st.sql += " LIMIT (SELECT $1::bigint) OFFSET (SELECT $2::bigint)";
    // The order follows the placeholders: size is $1 and the offset $2. Page 3 of size 20 gives 20
    // and 40.
    st.params = {size, (page - 1) * size};
  }
  return st;
}

Result<RolePage> StoreListRoles(db::Database& d, int64_t page, int64_t size) {
  RolePage out;
  db::Statement st = StoreListRolesStatement(page, size);
  auto r = d.Exec(st.sql, st.params);
  if (!r) return Fail(r.error());
  for (int i = 0; i < r->size(); ++i) out.items.push_back(FromRow(*r, i));
  if (!r->empty()) {
    // kColumns fills positions 0 to 5, so the window count is column 6.
    out.total = r->Int(0, 6);
    return out;
  }
  // Reached when no row came back, as with a page past the end: with 25 roles, page 3 of size 20
  // skips 40 rows and has no row to carry the total, yet the answer must still say 25.
  auto n = d.Exec("SELECT count(*) FROM roles");
  if (!n) return Fail(n.error());
  out.total = n->Int(0, 0);
  return out;
}

}  // namespace tamri::role
