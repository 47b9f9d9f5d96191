// SQL of the `template` table.
#include "services/template/template_store.h"

#include <fmt/format.h>

#include <unordered_map>

#include "core/strings.h"

namespace tamri::data_template {
namespace {

// Advisory lock key that serialises template imports across connections and processes.
constexpr long long kImportLockKey = 0x74706c5f696d70LL;

}  // namespace

// The uuid index serves the single lookup as well as the join and the delete in
// BulkTemplateUpdate.
db::TableSpec TemplateTable() {
  return {"template",
          {{"uuid", "varchar(36)", "NOT NULL"},
           {"name", "varchar(255)", "NOT NULL"},
           {"type", "bigint", "NOT NULL"},
           {"version", "varchar(255)", "NOT NULL"},
           {"content", "text", "NOT NULL"}},
          {},
          {{"idx_template_uuid", {"uuid"}}}};
}

Result<TemplateDAO> StoreGetTemplate(db::Executor& d, const std::string& uuid) {
  // LIMIT 1 because uuid is unique by convention only. The column order must match the positions
  // read below.
  auto r = d.QueryRow(
      "SELECT uuid, name, type, version, content FROM template WHERE uuid = $1 LIMIT 1", {uuid});
  if (!r) return Fail(r.error());
  return TemplateDAO{r->Str(0, 0), r->Str(0, 1), r->Int(0, 2), r->Str(0, 3), r->Str(0, 4)};
}

Result<Page<TemplateDAO>> GetTemplateWithFilter(db::Executor& d, int64_t page, int64_t size,
                                           int64_t type, const std::string& name) {
  // The always-true condition lets each filter append its own " AND ..." without knowing whether
  // it is the first.
  std::string where = " WHERE 1=1";
  db::Params params;
  if (type != 0) {
    // The value is pushed first, so params.size() is its placeholder number: type and name
    // together become $1 and $2, while name alone becomes $1.
    params.push_back(type);
    where += fmt::format(" AND type = ${}", params.size());
  }
  if (!name.empty()) {
    // Matches the text anywhere in the name, with case respected by LIKE: "app" finds "my-app-1".
    params.push_back("%" + name + "%");
    where += fmt::format(" AND name LIKE ${}", params.size());
  }
  // Has to run before the paging values are pushed, since PostgreSQL refuses parameters that the
  // statement does not mention.
  auto n = d.Exec("SELECT count(*) FROM template" + where, params);
  if (!n) return Fail(n.error());
  Page<TemplateDAO> out;
  out.total = n->Int(0, 0);
  // The uuid at the end breaks ties between equal types and names, so rows keep their place from
  // one page to the next.
  std::string sql =
      "SELECT uuid, name, type, version FROM template" + where + " ORDER BY type, name, uuid";
  if (page > 0 && size > 0) {
    params.push_back(size);
    // Pages start at 1: page 3 with size 20 skips 40 rows.
    params.push_back((page - 1) * size);
    sql += fmt::format(" LIMIT ${} OFFSET ${}", params.size() - 1, params.size());
  }
  auto r = d.Exec(sql, params);
  if (!r) return Fail(r.error());
  for (int i = 0; i < r->size(); ++i)
    out.items.push_back(TemplateDAO{r->Str(i, 0), r->Str(i, 1), r->Int(i, 2), r->Str(i, 3), ""});
  return out;
}

Result<BulkUpdateStats> BulkTemplateUpdate(db::Database& d,
                                           const std::vector<TemplateDAO>& templates,
                                           std::vector<MiscDao> records) {
  auto tx = d.Begin();
  if (!tx) return Fail(tx.error());
  // Taken before the rows are read. Otherwise two imports could compare against the same old rows
  // and both insert the same new UUID. PostgreSQL releases the lock when the transaction ends.
  if (auto r = tx->Exec("SELECT pg_advisory_xact_lock($1)", {kImportLockKey}); !r)
    return Fail(r.error());
  auto rows = tx->Exec("SELECT uuid, name, type, version, content FROM template");
  if (!rows) return Fail(Wrapf(rows.error(), "failed to get existing templates: {}", rows.error()));
  std::unordered_map<std::string, TemplateDAO> existing;
  for (int i = 0; i < rows->size(); ++i) {
    TemplateDAO t{rows->Str(i, 0), rows->Str(i, 1), rows->Int(i, 2), rows->Str(i, 3),
                  rows->Str(i, 4)};
    existing.insert_or_assign(t.UUID, std::move(t));
  }
  // Everything needed has been copied into `existing`, so the result set with all the contents is
  // dropped before the arrays are built.
  rows = db::Rows();

  // Input order of first appearance, last entry wins.
  std::vector<std::string> order;
  // Points into `templates`, which must stay unchanged during the call.
  std::unordered_map<std::string, const TemplateDAO*> wanted;
  for (const auto& t : templates) {
    // For the input A1, B, A2 the order is A, B and A maps to A2. Without this step a repeated new
    // UUID would be inserted twice.
    if (!wanted.contains(t.UUID)) order.push_back(t.UUID);
    wanted[t.UUID] = &t;
  }

  // Parallel arrays: one index across a group is one row, and unnest joins them by position. Each
  // push must reach every array of its group, or values would be paired with the wrong row.
  std::vector<std::string> up_uuid, up_name, up_version, up_content;
  std::vector<int64_t> up_type;
  std::vector<std::string> set_name, set_type, set_version, set_content;
  std::vector<std::string> in_uuid, in_name, in_version, in_content;
  std::vector<int64_t> in_type;
  // Sorts each wanted template into insert, update or unchanged. Matched UUIDs are taken out of
  // `existing`, so what is left at the end is what must be deleted.
  for (const auto& uuid : order) {
    const TemplateDAO& t = *wanted[uuid];
    auto it = existing.find(uuid);
    if (it == existing.end()) {
      in_uuid.push_back(t.UUID);
      in_name.push_back(t.Name);
      in_type.push_back(t.Type);
      in_version.push_back(t.Version);
      in_content.push_back(t.Content);
      continue;
    }
    const TemplateDAO& old = it->second;
    bool n = old.Name != t.Name, ty = old.Type != t.Type, v = old.Version != t.Version,
         c = old.Content != t.Content;
    // A row with four equal fields joins no array and is neither written nor counted.
    if (n || ty || v || c) {
      up_uuid.push_back(t.UUID);
      up_name.push_back(t.Name);
      up_type.push_back(t.Type);
      up_version.push_back(t.Version);
      up_content.push_back(t.Content);
      // The flags travel as text and are cast by ::bool[] in the statement.
      set_name.push_back(n ? "true" : "false");
      set_type.push_back(ty ? "true" : "false");
      set_version.push_back(v ? "true" : "false");
      set_content.push_back(c ? "true" : "false");
    }
    // Runs for unchanged rows too; if they stayed in the map they would be deleted below.
    existing.erase(it);
  }
  std::vector<std::string> gone;
  // With an empty `templates` every stored UUID ends up here, so importing a file without entries
  // clears the table.
  for (const auto& [uuid, _] : existing) gone.push_back(uuid);

  // Counts planned changes per UUID, so a template repeated in the input counts once. The caller
  // sees them only after a successful commit.
  BulkUpdateStats stats{in_uuid.size(), up_uuid.size(), gone.size()};
  if (!up_uuid.empty()) {
    // Only the columns that differ are assigned; the others keep their stored value.
    auto r = tx->Exec(
        "UPDATE template t SET "
        "name = CASE WHEN u.set_name THEN u.name ELSE t.name END, "
        "type = CASE WHEN u.set_type THEN u.type ELSE t.type END, "
        "version = CASE WHEN u.set_version THEN u.version ELSE t.version END, "
        "content = CASE WHEN u.set_content THEN u.content ELSE t.content END "
        "FROM unnest($1::text[], $2::text[], $3::bigint[], $4::text[], $5::text[], $6::bool[], "
        "$7::bool[], $8::bool[], $9::bool[]) "
        "AS u(uuid, name, type, version, content, set_name, set_type, set_version, set_content) "
        "WHERE t.uuid = u.uuid",
        {db::TextArray(up_uuid), db::TextArray(up_name), db::IntArray(up_type),
         db::TextArray(up_version), db::TextArray(up_content), db::TextArray(set_name),
         db::TextArray(set_type), db::TextArray(set_version), db::TextArray(set_content)});
    if (!r)
      return Fail(
          Wrapf(r.error(), "failed to update template {}: {}", Join(up_uuid, ","), r.error()));
  }
  if (!in_uuid.empty()) {
    // SELECT * takes the columns in the order of the unnest arguments, which must match the column
    // list of the INSERT.
    auto r = tx->Exec(
        "INSERT INTO template (uuid, name, type, version, content) "
        "SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[], $4::text[], $5::text[])",
        {db::TextArray(in_uuid), db::TextArray(in_name), db::IntArray(in_type),
         db::TextArray(in_version), db::TextArray(in_content)});
    if (!r)
      return Fail(
          Wrapf(r.error(), "failed to create template {}: {}", Join(in_uuid, ","), r.error()));
  }
  if (!gone.empty()) {
    auto r = tx->Exec("DELETE FROM template WHERE uuid = ANY($1::text[])", {db::TextArray(gone)});
    if (!r)
      return Fail(Wrapf(r.error(), "failed to delete template {}: {}", Join(gone, ","), r.error()));
  }
  // Written through the transaction, not through `d`, which would store the version keys apart
  // from the rows. A failing key returns before the commit.
  for (auto& m : records)
    if (auto r = m.Set(*tx); !r)
      return Fail(Wrapf(r.error(), "set misc key: {} error: {}", m.Key, r.error()));
  if (auto r = tx->Commit(); !r) return Fail(r.error());
  return stats;
}

}  // namespace tamri::data_template
