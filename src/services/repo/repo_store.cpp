// SQL of the `repos`, `repo_items` and `packages` tables.
#include "services/repo/repo_store.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/strings.h"

namespace tamri::repo {
namespace {

// The logger is built on the first call rather than at static initialisation, and C++ makes that
// first construction thread-safe.
const Log& L() {
  static const Log log = NewLogger("repo");
  return log;
}

// RepoFromRow reads these eight columns by position, 0 to 7, so any reordering must be made in
// both places. The list read appends its total and item JSON after them as columns 8 and 9, so a
// ninth entry here would shift those too. Nullable flags and the key are coalesced, while
// sync_time stays nullable.
constexpr const char* kRepoColumns =
    "id, repo_id, repo_name, COALESCE(gpg_check, false), COALESCE(gpg_key, ''), sync_time, "
    "COALESCE(syncing, false), COALESCE(ssl_verify, false)";

RepoDAO RepoFromRow(const db::Rows& r, int i) {
  RepoDAO d;
  d.ID = r.Int(i, 0);
  d.RepoID = r.Str(i, 1);
  d.RepoName = r.Str(i, 2);
  d.GPGCheck = r.Bool(i, 3);
  d.GPGKey = r.Str(i, 4);
  // NULL means no sync time has been recorded. The field then keeps its default instead of a
  // converted value.
  if (!r.IsNull(i, 5)) d.SyncTime = r.Time(i, 5);
  d.Syncing = r.Bool(i, 6);
  d.SSLVerify = r.Bool(i, 7);
  return d;
}

// Works inside the caller's transaction and leaves the commit to it, so the items and the source
// row become visible together. The first failing insert ends the loop.
Result<void> InsertItems(db::Tx& tx, int64_t parent, const std::vector<RepoItemDAO>& items) {
  for (const auto& it : items) {
    auto r = tx.Exec("INSERT INTO repo_items (parent_id, url, arch) VALUES ($1, $2, $3)",
                     {parent, it.URL, it.Arch});
    if (!r) {
      L().Errorf("创建软件源URL失败: {}", r.error());
      return Fail(Wrapf(r.error(), "创建软件源URL失败: {}", r.error()));
    }
  }
  return {};
}

}  // namespace

// Sources and packages carry `deleted_at` and are soft-deleted, so reads of live rows must filter
// on it. Items have no such column and are removed physically.
std::vector<db::TableSpec> RepoTables() {
  return {
      {"repos",
       {{"id", "bigserial", "PRIMARY KEY"},
        {"repo_id", "varchar(100)", "NOT NULL"},
        {"repo_name", "varchar(255)", "NOT NULL"},
        {"gpg_check", "boolean", ""},
        {"gpg_key", "text", ""},
        {"sync_time", "timestamptz", ""},
        {"syncing", "boolean", ""},
        {"ssl_verify", "boolean", ""},
        {"deleted_at", "timestamptz", ""}},
       {},
       {{"idx_repos_deleted_at", {"deleted_at"}}}},
      {"repo_items",
       {{"id", "bigserial", "PRIMARY KEY"},
        {"parent_id", "bigint", "NOT NULL"},
        {"url", "varchar(1024)", "NOT NULL"},
        {"arch", "varchar(50)", "NOT NULL"},
        {"synced_checksum", "text", ""}},
       {},
       {{"idx_repo_items_parent_id", {"parent_id"}}}},
      {"packages",
       {{"id", "bigserial", "PRIMARY KEY"},
        {"name", "varchar(255)", "NOT NULL"},
        {"version", "varchar(255)", "NOT NULL"},
        {"release", "varchar(255)", ""},
        {"epoch", "varchar(50)", ""},
        {"arch", "varchar(255)", "NOT NULL"},
        {"repo_id", "bigint", "NOT NULL"},
        {"deleted_at", "timestamptz", ""}},
       {},
       // The name index is (name, id) and carries the version and the soft-delete mark: the
       // search walks it in (name, id) order and answers from the index alone.
       {{"idx_packages_name_id", {"name", "id"}, false, "", "", "", {"version", "deleted_at"}},
        {"idx_packages_arch", {"arch"}},
        {"idx_packages_repo_id", {"repo_id"}},
        {"idx_packages_deleted_at", {"deleted_at"}}}},
  };
}

// Does the uniqueness checks, the source insert and the item inserts in one transaction, and
// returns the new ID only after the commit succeeds. The advisory lock is held until that
// transaction ends, so a second addition runs its counts once the first has finished.
Result<int64_t> CreateRepoWithItems(db::Database& d, const RepoDAO& repo,
                                    const std::vector<RepoItemDAO>& items) {
  auto tx = d.Begin();
  if (!tx) return Fail(tx.error());
  // Two additions of one identifier queue behind each other instead of both passing the checks.
  if (auto r = tx->Exec("SELECT pg_advisory_xact_lock(hashtext('repos'))"); !r) return Fail(r.error());
  // Only live rows count, so the identifier of a soft-deleted source can be used again. The same
  // holds for the name check below, and if both clash the identifier is the one reported.
  auto n = tx->Exec("SELECT count(*) FROM repos WHERE repo_id = $1 AND deleted_at IS NULL",
                    {repo.RepoID});
  if (!n) {
    L().Errorf("检查软件源简称是否存在失败: {}", n.error());
    return Fail(n.error());
  }
  if (n->Int(0, 0) > 0) return Fail("软件源简称已存在");
  n = tx->Exec("SELECT count(*) FROM repos WHERE repo_name = $1 AND deleted_at IS NULL",
               {repo.RepoName});
  if (!n) {
    L().Errorf("检查软件源名称是否存在失败: {}", n.error());
    return Fail(n.error());
  }
  if (n->Int(0, 0) > 0) return Fail("软件源名称已存在");
  // The sync fields are fixed here and not taken from `repo`: a new source starts with no sync
  // time and not syncing.
  auto ins = tx->Exec(
      "INSERT INTO repos (repo_id, repo_name, gpg_check, gpg_key, sync_time, syncing, ssl_verify) "
      "VALUES ($1, $2, $3, $4, NULL, false, $5) RETURNING id",
      {repo.RepoID, repo.RepoName, repo.GPGCheck, repo.GPGKey, repo.SSLVerify});
  if (!ins) {
    L().Errorf("创建软件源失败: {}", ins.error());
    return Fail(ins.error());
  }
  int64_t id = ins->Int(0, 0);
  if (auto r = InsertItems(*tx, id, items); !r) return Fail(r.error());
  if (auto c = tx->Commit(); !c) {
    L().Errorf("提交事务失败: {}", c.error());
    return Fail(c.error());
  }
  return id;
}

// Updates the source and, when `items` is set, reconciles its items by architecture. With no value
// the items stay as they are, while an empty list removes them. For example, stored x86_64 and
// aarch64 against requested aarch64 and riscv64 updates the aarch64 row in place, inserts riscv64
// and deletes x86_64.
Result<void> UpdateRepoWithItems(db::Database& d, const RepoDAO& repo,
                                 const std::optional<std::vector<RepoItemDAO>>& items) {
  auto tx = d.Begin();
  if (!tx) return Fail(tx.error());
  // `syncing` and `sync_time` are left out of the update, so editing a source does not disturb its
  // sync state.
  auto r = tx->Exec(
      "UPDATE repos SET repo_id = $2, repo_name = $3, gpg_check = $4, gpg_key = $5, "
      "ssl_verify = $6 WHERE id = $1 AND deleted_at IS NULL",
      {repo.ID, repo.RepoID, repo.RepoName, repo.GPGCheck, repo.GPGKey, repo.SSLVerify});
  if (!r) return Fail(Wrapf(r.error(), "更新软件源失败: {}", r.error()));
  if (items) {
    auto current = GetItemsByRepo(*tx, repo.ID);
    if (!current) return Fail(Wrapf(current.error(), "查询原有软件源URL失败: {}", current.error()));
    std::map<std::string, RepoItemDAO> by_arch;
    for (auto& it : *current) by_arch[it.Arch] = it;
    std::vector<RepoItemDAO> fresh;
    for (const auto& it : *items) {
      auto found = by_arch.find(it.Arch);
      if (found != by_arch.end()) {
        // A changed address invalidates what the last sync recorded for the item.
        auto u = tx->Exec(
            "UPDATE repo_items SET url = $2::text, synced_checksum = CASE WHEN url = $2::text "
            "THEN synced_checksum ELSE NULL END WHERE id = $1",
            {found->second.ID, it.URL});
        if (!u) return Fail(Wrapf(u.error(), "更新软件源URL失败: {}", u.error()));
        // A matched row leaves the map, so what remains after the loop is exactly what the
        // deletion pass below removes. Without this, rows just updated would be deleted.
        by_arch.erase(found);
      } else {
        fresh.push_back(it);
      }
    }
    if (auto ins = InsertItems(*tx, repo.ID, fresh); !ins) return Fail(ins.error());
    for (const auto& [arch, it] : by_arch) {
      auto del = tx->Exec("DELETE FROM repo_items WHERE id = $1", {it.ID});
      if (!del) return Fail(Wrapf(del.error(), "删除多余软件源URL失败: {}", del.error()));
    }
  }
  if (auto c = tx->Commit(); !c) return Fail(Wrapf(c.error(), "提交事务失败: {}", c.error()));
  return {};
}

// Removes the items for good but only marks the source as deleted, both in one transaction.
// Packages are not touched here; CleanPackagesByRepoID marks those.
Result<void> DeleteRepoWithItems(db::Database& d, int64_t id) {
  auto tx = d.Begin();
  if (!tx) return Fail(tx.error());
  // Reading the live source first ends the call with an error before either table is changed.
  if (auto r = GetRepoByID(*tx, id); !r) return Fail(r.error());
  if (auto r = tx->Exec("DELETE FROM repo_items WHERE parent_id = $1", {id}); !r)
    return Fail(Wrapf(r.error(), "删除软件源URL失败: {}", r.error()));
  if (auto r = tx->Exec("UPDATE repos SET deleted_at = now() WHERE id = $1 AND deleted_at IS NULL",
                        {id});
      !r)
    return Fail(Wrapf(r.error(), "删除软件源失败: {}", r.error()));
  if (auto c = tx->Commit(); !c) return Fail(Wrapf(c.error(), "提交事务失败: {}", c.error()));
  return {};
}

// Takes an Executor so that it can run on the database or inside an open transaction, as
// DeleteRepoWithItems does.
Result<RepoDAO> GetRepoByID(db::Executor& d, int64_t id) {
  auto r = d.QueryRow(
      fmt::format("SELECT {} FROM repos WHERE id = $1 AND deleted_at IS NULL", kRepoColumns), {id});
  if (!r) return Fail(r.error());
  return RepoFromRow(*r, 0);
}

// `exclude_id` lets a source being edited keep its own identifier without clashing with itself.
// Generated IDs start at 1, so 0 excludes nothing.
Result<bool> IsRepoIDExists(db::Database& d, const std::string& repo_id, int64_t exclude_id) {
  auto r = d.Exec(
      "SELECT count(*) FROM repos WHERE repo_id = $1 AND id <> $2 AND deleted_at IS NULL",
      {repo_id, exclude_id});
  if (!r) return Fail(r.error());
  return r->Int(0, 0) > 0;
}

// Returns items in ID order, and an empty vector when the source has none. A NULL checksum reads
// as an empty string, so callers cannot tell the two apart.
Result<std::vector<RepoItemDAO>> GetItemsByRepo(db::Executor& d, int64_t id) {
  auto r = d.Exec(
      "SELECT id, parent_id, url, arch, COALESCE(synced_checksum, '') FROM repo_items "
      "WHERE parent_id = $1 ORDER BY id",
      {id});
  if (!r) return Fail(r.error());
  std::vector<RepoItemDAO> out;
  for (int i = 0; i < r->size(); ++i)
    out.push_back({r->Int(i, 0), r->Int(i, 1), r->Str(i, 2), r->Str(i, 3), r->Str(i, 4)});
  return out;
}

// Sets the flag whatever its current value. To claim a source for a sync use StoreTryStartSync,
// which tests and sets in one statement.
Result<void> UpdateRepoSyncState(db::Database& d, int64_t id, bool syncing) {
  auto r = d.Exec("UPDATE repos SET syncing = $2 WHERE id = $1", {id, syncing});
  if (!r) return Fail(r.error());
  return {};
}

// Claims the source atomically: of two concurrent calls, the second waits on the row, finds the
// flag already true and updates nothing. A false result also covers a missing or soft-deleted
// source, so it does not by itself mean that a sync is running.
Result<bool> StoreTryStartSync(db::Database& d, int64_t id) {
  auto r = d.Exec(
      "UPDATE repos SET syncing = true WHERE id = $1 AND deleted_at IS NULL "
      "AND COALESCE(syncing, false) = false",
      {id});
  if (!r) return Fail(r.error());
  return r->affected() == 1;
}

// In PostgreSQL now() is the start of the transaction, so inside a long transaction the recorded
// time is when it began, not when this statement ran.
Result<void> UpdateRepoSyncTime(db::Executor& d, int64_t id) {
  auto r = d.Exec("UPDATE repos SET sync_time = now() WHERE id = $1", {id});
  if (!r) return Fail(r.error());
  return {};
}

// The stored value lasts until the item's address changes, when UpdateRepoWithItems resets it to
// NULL.
Result<void> StoreSetItemSyncedChecksum(db::Executor& d, int64_t item_id, const std::string& sum) {
  auto r = d.Exec("UPDATE repo_items SET synced_checksum = $2 WHERE id = $1", {item_id, sum});
  if (!r) return Fail(r.error());
  return {};
}

namespace {

// The condition of a list read and its parameters.
std::string RepoListWhere(const std::vector<std::string>& archs, db::Params* params) {
  std::string where = " WHERE deleted_at IS NULL";
  // An empty list means no filter. Otherwise a source qualifies when at least one of its items has
  // one of the architectures.
  if (!archs.empty()) {
    // The parameter is pushed before the text is formatted, so the new size is its own 1-based
    // placeholder number.
    params->push_back(db::TextArray(archs));
    where += fmt::format(" AND id IN (SELECT parent_id FROM repo_items WHERE arch = ANY(${}::text[]))",
                         params->size());
  }
  return where;
}

}  // namespace

// Pages count from 1: page 3 of 20 gives limit 20 and offset 40. With an architecture filter the
// parameters are $1 for the list, $2 for the limit and $3 for the offset; without it the bounds
// become $1 and $2, which is why the numbers come from the parameter count.
db::Statement StoreRepoListStatement(int64_t page, int64_t page_size,
                                     const std::vector<std::string>& archs) {
  db::Statement st;
  std::string where = RepoListWhere(archs, &st.params);
  st.params.push_back(page_size);
  st.params.push_back(page_size * (page - 1));
  // The total rides along with the page and each source carries its items, so a page is one
  // statement. The page bounds are sub-selects: the plan does not depend on them.
  st.sql = fmt::format(
      "SELECT {}, count(*) OVER (), (SELECT COALESCE(json_agg(json_build_array(i.url, i.arch) "
      "ORDER BY i.id), '[]') FROM repo_items i WHERE i.parent_id = repos.id) FROM repos{} "
      "ORDER BY id DESC LIMIT (SELECT ${}::bigint) OFFSET (SELECT ${}::bigint)",
      kRepoColumns, where, st.params.size() - 1, st.params.size());
  return st;
}

// Turns the combined rows into sources with their items and takes the total from the window count,
// which PostgreSQL computes before LIMIT applies.
Result<Page<RepoListRow>> StoreGetRepoList(db::Database& d, int64_t page, int64_t page_size,
                                           const std::vector<std::string>& archs) {
  db::Statement st = StoreRepoListStatement(page, page_size, archs);
  auto r = d.Exec(st.sql, st.params);
  if (!r) return Fail(r.error());
  Page<RepoListRow> out;
  for (int i = 0; i < r->size(); ++i) {
    RepoListRow row{RepoFromRow(*r, i), {}};
    // Parsing runs with exceptions off, so malformed text yields a discarded value that fails the
    // array test and becomes an ordinary error.
    auto items = nlohmann::json::parse(r->Text(i, 9), nullptr, false);
    if (!items.is_array()) return Fail("软件源URL列表格式错误");
    for (const auto& it : items) {
      if (!it.is_array() || it.size() != 2 || !it[0].is_string() || !it[1].is_string())
        return Fail("软件源URL列表格式错误");
      // The query fetches only address and architecture, so the item ID is 0 and the checksum
      // empty. These items are for display and must not be used to address rows in `repo_items`.
      row.items.push_back({0, row.repo.ID, it[0].get<std::string>(), it[1].get<std::string>(), ""});
    }
    out.items.push_back(std::move(row));
  }
  // The total is repeated on every row, so it can be read from the first one but is lost when the
  // page has no rows.
  if (!r->empty()) {
    out.total = r->Int(0, 8);
    return out;
  }
  // A page past the end: the total needs its own count.
  db::Params params;
  // The filter is rebuilt with fresh parameters because the page statement's list also holds the
  // limit and offset, which the count has no placeholders for.
  std::string where = RepoListWhere(archs, &params);
  auto n = d.Exec("SELECT count(*) FROM repos" + where, params);
  if (!n) return Fail(n.error());
  out.total = n->Int(0, 0);
  return out;
}

Result<std::vector<PackageDAO>> GetPackagesByRepoID(db::Executor& d, int64_t repo_id) {
  auto r = d.Exec(
      "SELECT id, name, version, COALESCE(release, ''), COALESCE(epoch, ''), arch FROM packages "
      "WHERE repo_id = $1 AND deleted_at IS NULL ORDER BY id",
      {repo_id});
  if (!r) return Fail(r.error());
  std::vector<PackageDAO> out;
  out.reserve(static_cast<size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i)
    out.push_back({r->Int(i, 0), r->Str(i, 1), r->Str(i, 2), r->Str(i, 3), r->Str(i, 4),
                   r->Str(i, 5), repo_id});
  return out;
}

// Marks the live packages of the source in one statement. Rows already marked keep their earlier
// deletion time.
Result<void> CleanPackagesByRepoID(db::Database& d, int64_t repo_id) {
  auto r = d.Exec("UPDATE packages SET deleted_at = now() WHERE repo_id = $1 AND deleted_at IS NULL",
                  {repo_id});
  if (!r) return Fail(r.error());
  return {};
}

namespace {

// The condition of a package search and its parameters.
std::string PackageWhere(const PackageFilters& f, db::Params* params) {
  std::string where = "deleted_at IS NULL";
  // An absent filter and an empty one differ: no value searches all sources, while an empty list
  // matches no row.
  if (f.repo_ids) {
    params->push_back(db::IntArray(*f.repo_ids));
    where += fmt::format(" AND repo_id = ANY(${}::bigint[])", params->size());
  }
  // Each architecture adds its own condition joined by AND, so a row must contain all of them:
  // "x86" and "64" together match x86_64, but "x86" and "aarch64" match neither of those two.
  for (const auto& a : f.archs) {
    params->push_back("%" + a + "%");
    where += fmt::format(" AND arch LIKE ${}", params->size());
  }
  // The pattern starts with a wildcard, so an ordinary name index cannot narrow it; the trigram
  // index created below can.
  if (f.name) {
    params->push_back("%" + *f.name + "%");
    where += fmt::format(" AND name LIKE ${}", params->size());
  }
  return where;
}

}  // namespace

// DISTINCT ON keeps the first row of each name, so ORDER BY must begin with name, and id then
// decides which row survives. The limit applies after that step, so a page of 10 holds up to 10
// names, however many rows share them.
db::Statement StorePackagePageStatement(const PackageFilters& f, int64_t page,
                                        int64_t page_size) {
  db::Statement st;
  std::string where = PackageWhere(f, &st.params);
  st.params.push_back(page_size);
  st.params.push_back(page_size * (page - 1));
  // One row per name: the live row with the smallest ID among the matching rows, in name
  // order, read along the (name, id) index so only the page is fetched.
  st.sql = fmt::format(
      "SELECT DISTINCT ON (name) id, name, version FROM packages WHERE {} "
      "ORDER BY name, id LIMIT ${} OFFSET ${}",
      where, st.params.size() - 1, st.params.size());
  return st;
}

// Counts distinct names under the same condition as the page read, so the total agrees with the
// number of rows across all pages.
db::Statement StorePackageCountStatement(const PackageFilters& f) {
  db::Statement st;
  std::string where = PackageWhere(f, &st.params);
  st.sql = "SELECT count(DISTINCT name) FROM packages WHERE " + where;
  return st;
}

// Unlike the search, this does not collapse equal names. Unknown and soft-deleted IDs are simply
// absent, and rows come back in ID order rather than in the order requested.
db::Statement StorePackagesByIDsStatement(const std::vector<int64_t>& ids) {
  return {"SELECT id, name, version FROM packages WHERE id = ANY($1::bigint[]) "
          "AND deleted_at IS NULL ORDER BY id",
          {db::IntArray(ids)}};
}

// Expects ID, name and version as the first three columns, which both the page statement and the
// by-IDs statement select.
Result<std::vector<PackageResult>> StoreReadPackages(db::Executor& d, const db::Statement& st) {
  auto rows = d.Exec(st.sql, st.params);
  if (!rows) return Fail(rows.error());
  std::vector<PackageResult> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i)
    out.push_back({rows->Int(i, 0), rows->Str(i, 1), rows->Str(i, 2)});
  return out;
}

Result<int64_t> StoreCountPackages(db::Executor& d, const db::Statement& st) {
  auto n = d.Exec(st.sql, st.params);
  if (!n) return Fail(n.error());
  return n->Int(0, 0);
}

// Rows must be written in this column order. `id` and `deleted_at` are left out, so PostgreSQL
// draws new IDs from the sequence and the rows start out live.
Result<db::CopyWriter> StoreBeginPackageCopy(db::Tx& tx) {
  return tx.BeginCopy("packages", {"name", "version", "release", "epoch", "arch", "repo_id"});
}

// The two arrays are paired by position, so they must have equal length and order. PostgreSQL pads
// a shorter one with NULL, and a NULL architecture would violate the NOT NULL column.
Result<void> StoreUpdatePackageArchs(db::Executor& d, const std::vector<int64_t>& ids,
                                     const std::vector<std::string>& archs) {
  auto r = d.Exec(
      "UPDATE packages SET arch = u.arch FROM unnest($1::bigint[], $2::text[]) AS u(id, arch) "
      "WHERE packages.id = u.id",
      {db::IntArray(ids), db::TextArray(archs)});
  if (!r) return Fail(r.error());
  return {};
}

// Includes soft-deleted rows and gives 0 for an empty table. The value can serve as the upper
// bound for StoreListLivePackageIDs.
Result<int64_t> StoreMaxPackageID(db::Executor& d) {
  auto r = d.Exec("SELECT COALESCE(max(id), 0) FROM packages");
  if (!r) return Fail(r.error());
  return r->Int(0, 0);
}

// The bound is inclusive: with `max_id` 500, a row with ID 501 is left out, which separates
// existing rows from ones loaded after the bound was taken.
Result<std::vector<int64_t>> StoreListLivePackageIDs(db::Executor& d, int64_t repo_id,
                                                     int64_t max_id) {
  auto r = d.Exec("SELECT id FROM packages WHERE repo_id = $1 AND deleted_at IS NULL AND id <= $2",
                  {repo_id, max_id});
  if (!r) return Fail(r.error());
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) out.push_back(r->Int(i, 0));
  return out;
}

// Matches by ID alone, so a row that is already marked gets a new deletion time.
Result<void> StoreSoftDeletePackages(db::Executor& d, const std::vector<int64_t>& ids) {
  auto r = d.Exec(
      "UPDATE packages SET deleted_at = now() FROM unnest($1::bigint[]) AS g(id) "
      "WHERE packages.id = g.id",
      {db::IntArray(ids)});
  if (!r) return Fail(r.error());
  return {};
}

// PostgreSQL refuses VACUUM inside a transaction block, so pass the database and not an open
// transaction. Besides refreshing the statistics, it updates the visibility map that index-only
// reads depend on and merges the pending entries of the trigram index.
Result<void> StoreAnalyzePackages(db::Executor& d) {
  auto r = d.Exec("VACUUM (ANALYZE) packages");
  if (!r) return Fail(r.error());
  return {};
}

Result<void> StoreDropOldPackageIndexes(db::Executor& d) {
  auto r = d.Exec(
      "DROP INDEX IF EXISTS idx_packages_name, idx_packages_live_name_id, "
      "idx_packages_live_name_id_version, idx_packages_live_repo_name");
  if (!r) return Fail(r.error());
  return {};
}

// The flag lives in the database and outlasts the process, and a leftover true value would make
// StoreTryStartSync refuse that source. This clears it for all sources, so it must not run while a
// sync is in progress.
Result<void> StoreClearSyncFlags(db::Executor& d) {
  auto r = d.Exec("UPDATE repos SET syncing = false WHERE syncing");
  if (!r) return Fail(r.error());
  return {};
}

// Must run before StoreCreateNameTrigramIndex, because the extension provides the `gin_trgm_ops`
// class that index uses.
Result<void> StoreCreateTrigramExtension(db::Executor& d) {
  auto r = d.Exec("CREATE EXTENSION IF NOT EXISTS pg_trgm");
  if (!r) return Fail(r.error());
  return {};
}

// Can be repeated, since an existing index is kept. The pending list limit is in kilobytes, so
// 65536 is 64 MB. Its result is ignored on purpose: the index works without the setting, so only a
// failed creation is reported.
Result<void> StoreCreateNameTrigramIndex(db::Executor& d) {
  auto r = d.Exec(
      "CREATE INDEX IF NOT EXISTS idx_packages_name_trgm ON packages "
      "USING gin (name gin_trgm_ops)");
  if (!r) return Fail(r.error());
  // New entries wait in the index's pending list until the refresh after the sync merges
  // them, instead of being merged while the sync loads its rows.
  (void)d.Exec("ALTER INDEX idx_packages_name_trgm SET (gin_pending_list_limit = 65536)");
  return {};
}

}  // namespace tamri::repo
