// SQL of the `registry` table.
#include "services/registry/registry_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tamri::registry {
namespace {

// Runs the SQL of the registry operations and maps result rows to RegistryDAO. The caller supplies
// the executor, so it decides what each statement runs on, and database errors are returned to it.
// Both reads select through one shared column list and one mapper that works by position, so list
// and mapper must change together. Row times come from the database's now(), which keeps
// updated_at, the sort key of the list, on one clock.
constexpr const char* kColumns =
    "id, created_at, updated_at, url, auth_secret_name, COALESCE(publish_project, ''), "
    "COALESCE(test_project, ''), COALESCE(cert_secret_name, ''), COALESCE(username, ''), "
    "COALESCE(password, ''), ssl_verify";

// Column names enter the UPDATE text by formatting, not as parameters, so this list limits what
// can get there. The secret names, id and both times are absent and therefore refused.
constexpr std::array<std::string_view, 6> kUpdatable = {
    "url", "publish_project", "test_project", "username", "password", "ssl_verify"};

RegistryDAO FromRow(const db::Rows& r, int i) {
  RegistryDAO row;
  row.ID = r.Int(i, 0);
  row.CreatedAt = r.Time(i, 1);
  row.UpdatedAt = r.Time(i, 2);
  row.URL = r.Str(i, 3);
  row.AuthSecretName = r.Str(i, 4);
  // Columns 5 to 9 may be NULL in the table; COALESCE in kColumns makes them empty strings, so
  // unset and empty look alike.
  row.PublishProject = r.Str(i, 5);
  row.TestProject = r.Str(i, 6);
  row.CertSecretName = r.Str(i, 7);
  row.Username = r.Str(i, 8);
  row.Password = r.Str(i, 9);
  row.SSLVerify = r.Bool(i, 10);
  return row;
}

}  // namespace

db::TableSpec RegistryTable() {
  return {"registry",
          {{"id", "bigserial", "PRIMARY KEY"},
           {"created_at", "timestamptz", "NOT NULL DEFAULT CURRENT_TIMESTAMP"},
           {"updated_at", "timestamptz", "NOT NULL DEFAULT CURRENT_TIMESTAMP"},
           {"url", "text", "NOT NULL"},
           {"auth_secret_name", "text", "NOT NULL"},
           {"publish_project", "text", ""},
           {"test_project", "text", ""},
           {"cert_secret_name", "text", ""},
           {"username", "text", ""},
           {"password", "text", ""},
           {"ssl_verify", "boolean", "NOT NULL DEFAULT false"}},
          {},
          {{"idx_registry_updated_at", {"updated_at"}}}};
}

Result<void> StoreCreateRegistry(db::Executor& d, RegistryDAO& row) {
  auto r = d.Exec(
      "INSERT INTO registry (created_at, updated_at, url, auth_secret_name, publish_project, "
      "test_project, cert_secret_name, username, password, ssl_verify) "
      "VALUES (now(), now(), $1, $2, $3, $4, '', $5, $6, $7) RETURNING id, created_at, updated_at",
      {row.URL, row.AuthSecretName, row.PublishProject, row.TestProject, row.Username,
       db::Secret(row.Password), row.SSLVerify});
  if (!r) return Fail(r.error());
  row.ID = r->Int(0, 0);
  row.CreatedAt = r->Time(0, 1);
  row.UpdatedAt = r->Time(0, 2);
  return {};
}

Result<void> StoreDeleteRegistry(db::Executor& d, int64_t id) {
  // An id that matches no row still counts as success, because the number of deleted rows is not
  // checked.
  auto r = d.Exec("DELETE FROM registry WHERE id = $1", {id});
  if (!r) return Fail(r.error());
  return {};
}

Result<void> StoreUpdateRegistry(db::Executor& d, int64_t id, const ColumnValues& columns) {
  // With no columns the statement below would still be valid and would move updated_at, putting
  // this row first in the list.
  if (columns.empty()) return {};
  std::string sets;
  db::Params params{id};
  for (const auto& [name, value] : columns) {
    if (std::find(kUpdatable.begin(), kUpdatable.end(), name) == kUpdatable.end())
      return Fail(fmt::format("unknown registry column {}", name));
    params.push_back(value);
    // The value is pushed first, so params.size() is its placeholder: id is $1, the first column
    // $2. The trailing comma leads into updated_at.
    sets += fmt::format("{} = ${}, ", name, params.size());
  }
  auto r =
      d.Exec(fmt::format("UPDATE registry SET {}updated_at = now() WHERE id = $1", sets), params);
  if (!r) return Fail(r.error());
  return {};
}

Result<RegistryDAO> StoreGetRegistry(db::Executor& d, int64_t id) {
  auto r = d.QueryRow(fmt::format("SELECT {} FROM registry WHERE id = $1", kColumns), {id});
  if (!r) return Fail(r.error());
  return FromRow(*r, 0);
}

Result<RegistryPage> StoreListRegistries(db::Executor& d, int64_t page, int64_t page_size) {
  auto n = d.Exec("SELECT count(*) FROM registry");
  if (!n) return Fail(n.error());
  RegistryPage out;
  out.total = n->Int(0, 0);
  if (out.total == 0) return out;
  // Pages count from 1: page 3 of size 10 skips 20 rows. The id breaks ties between equal times,
  // keeping the order fixed across pages.
  auto r = d.Exec(
      fmt::format("SELECT {} FROM registry ORDER BY updated_at DESC, id DESC LIMIT $1 OFFSET $2",
                  kColumns),
      {page_size, page_size * (page - 1)});
  if (!r) return Fail(r.error());
  for (int i = 0; i < r->size(); ++i) out.items.push_back(FromRow(*r, i));
  return out;
}

}  // namespace tamri::registry
