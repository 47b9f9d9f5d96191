#include "services/repo/repo_store.h"

#include "core/log.h"
#include "core/strings.h"

namespace tamri::repo {
namespace {

const Log& L() {
  static const Log log = NewLogger("repo");
  return log;
}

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
  if (!r.IsNull(i, 5)) d.SyncTime = r.Time(i, 5);
  d.Syncing = r.Bool(i, 6);
  d.SSLVerify = r.Bool(i, 7);
  return d;
}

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

Result<int64_t> CreateRepoWithItems(db::Database& d, const RepoDAO& repo,
                                    const std::vector<RepoItemDAO>& items) {
  auto tx = d.Begin();
  if (!tx) return Fail(tx.error());
  // Two additions of one identifier queue behind each other instead of both passing the checks.
  if (auto r = tx->Exec("SELECT pg_advisory_xact_lock(hashtext('repos'))"); !r) return Fail(r.error());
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

Result<void> UpdateRepoWithItems(db::Database& d, const RepoDAO& repo,
                                 const std::optional<std::vector<RepoItemDAO>>& items) {
  auto tx = d.Begin();
  if (!tx) return Fail(tx.error());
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
            "UPDATE repo_items SET url = $2, synced_checksum = CASE WHEN url = $2 THEN "
            "synced_checksum ELSE NULL END WHERE id = $1",
            {found->second.ID, it.URL});
        if (!u) return Fail(Wrapf(u.error(), "更新软件源URL失败: {}", u.error()));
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

Result<void> DeleteRepoWithItems(db::Database& d, int64_t id) {
  auto tx = d.Begin();
  if (!tx) return Fail(tx.error());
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

Result<RepoDAO> GetRepoByID(db::Executor& d, int64_t id) {
  auto r = d.QueryRow(
      fmt::format("SELECT {} FROM repos WHERE id = $1 AND deleted_at IS NULL", kRepoColumns), {id});
  if (!r) return Fail(r.error());
  return RepoFromRow(*r, 0);
}

Result<bool> IsRepoIDExists(db::Database& d, const std::string& repo_id, int64_t exclude_id) {
  auto r = d.Exec(
      "SELECT count(*) FROM repos WHERE repo_id = $1 AND id <> $2 AND deleted_at IS NULL",
      {repo_id, exclude_id});
  if (!r) return Fail(r.error());
  return r->Int(0, 0) > 0;
}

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

Result<void> UpdateRepoSyncState(db::Database& d, int64_t id, bool syncing) {
  auto r = d.Exec("UPDATE repos SET syncing = $2 WHERE id = $1", {id, syncing});
  if (!r) return Fail(r.error());
  return {};
}

Result<bool> TryStartSync(db::Database& d, int64_t id) {
  auto r = d.Exec(
      "UPDATE repos SET syncing = true WHERE id = $1 AND deleted_at IS NULL "
      "AND COALESCE(syncing, false) = false",
      {id});
  if (!r) return Fail(r.error());
  return r->affected() == 1;
}

Result<void> UpdateRepoSyncTime(db::Database& d, int64_t id) {
  auto r = d.Exec("UPDATE repos SET sync_time = now() WHERE id = $1", {id});
  if (!r) return Fail(r.error());
  return {};
}

Result<void> SetItemSyncedChecksum(db::Database& d, int64_t item_id, const std::string& sum) {
  auto r = d.Exec("UPDATE repo_items SET synced_checksum = $2 WHERE id = $1", {item_id, sum});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::pair<std::vector<RepoDAO>, int64_t>> StoreGetRepoList(
    db::Database& d, int64_t page, int64_t page_size, const std::vector<std::string>& archs) {
  std::string where = " WHERE deleted_at IS NULL";
  db::Params params;
  if (!archs.empty()) {
    params.push_back(db::TextArray(archs));
    where += " AND id IN (SELECT parent_id FROM repo_items WHERE arch = ANY($1::text[]))";
  }
  auto n = d.Exec("SELECT count(*) FROM repos" + where, params);
  if (!n) return Fail(n.error());
  std::vector<RepoDAO> out;
  int64_t total = n->Int(0, 0);
  if (total == 0) return std::make_pair(out, total);
  params.push_back(page_size);
  params.push_back(page_size * (page - 1));
  auto r = d.Exec(fmt::format("SELECT {} FROM repos{} ORDER BY id DESC LIMIT ${} OFFSET ${}",
                              kRepoColumns, where, params.size() - 1, params.size()),
                  params);
  if (!r) return Fail(r.error());
  for (int i = 0; i < r->size(); ++i) out.push_back(RepoFromRow(*r, i));
  return std::make_pair(out, total);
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

Result<void> CleanPackagesByRepoID(db::Database& d, int64_t repo_id) {
  auto r = d.Exec("UPDATE packages SET deleted_at = now() WHERE repo_id = $1 AND deleted_at IS NULL",
                  {repo_id});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace tamri::repo
