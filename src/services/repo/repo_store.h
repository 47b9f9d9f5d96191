// The `repos`, `repo_items` and `packages` tables: their specs and their SQL, and nothing else.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/page.h"
#include "core/timefmt.h"
#include "db/db.h"
#include "services/repo/repo_service.h"

namespace tamri::repo {

std::vector<db::TableSpec> RepoTables();

struct RepoDAO {
  int64_t ID = 0;
  std::string RepoID;
  std::string RepoName;
  bool GPGCheck = false;
  std::string GPGKey;
  std::optional<TimePoint> SyncTime;
  bool Syncing = false;
  bool SSLVerify = false;
};

struct RepoItemDAO {
  int64_t ID = 0;
  int64_t ParentID = 0;
  std::string URL;
  std::string Arch;
  // Checksum ("type:hash") of the primary database applied by the last successful sync.
  std::string SyncedChecksum;
};

// A source of the list with its items.
struct RepoListRow {
  RepoDAO repo;
  std::vector<RepoItemDAO> items;  // URL and Arch set
};

// A live row of `packages` as the reconciliation needs it.
struct PackageDAO {
  int64_t ID = 0;
  std::string Name;
  std::string Version;
  std::string Release;
  std::string Epoch;
  std::string Arch;
  int64_t RepoID = 0;
};

Result<int64_t> CreateRepoWithItems(db::Database& d, const RepoDAO& repo,
                                    const std::vector<RepoItemDAO>& items);
Result<void> UpdateRepoWithItems(db::Database& d, const RepoDAO& repo,
                                 const std::optional<std::vector<RepoItemDAO>>& items);
Result<void> DeleteRepoWithItems(db::Database& d, int64_t id);
Result<RepoDAO> GetRepoByID(db::Executor& d, int64_t id);
Result<bool> IsRepoIDExists(db::Database& d, const std::string& repo_id, int64_t exclude_id);
Result<std::vector<RepoItemDAO>> GetItemsByRepo(db::Executor& d, int64_t id);
Result<void> UpdateRepoSyncState(db::Database& d, int64_t id, bool syncing);
// Sets `syncing` only where it is still false; false when another sync holds it.
Result<bool> StoreTryStartSync(db::Database& d, int64_t id);
Result<void> UpdateRepoSyncTime(db::Executor& d, int64_t id);
Result<void> StoreSetItemSyncedChecksum(db::Executor& d, int64_t item_id, const std::string& sum);
// Live sources, newest first; with architectures, only sources with an item of one of them.
// The read of a list page: the sources with their items and the total, in one statement.
db::Statement StoreRepoListStatement(int64_t page, int64_t page_size,
                                     const std::vector<std::string>& archs);
Result<Page<RepoListRow>> StoreGetRepoList(db::Database& d, int64_t page, int64_t page_size,
                                       const std::vector<std::string>& archs);
Result<std::vector<PackageDAO>> GetPackagesByRepoID(db::Executor& d, int64_t repo_id);
Result<void> CleanPackagesByRepoID(db::Database& d, int64_t repo_id);

// Package search: the page read (one row per name, the smallest live ID of the matching rows, in
// name order), the count of distinct matching names, and the read of live packages by ID.
db::Statement StorePackagePageStatement(const PackageFilters& f, int64_t page, int64_t page_size);
db::Statement StorePackageCountStatement(const PackageFilters& f);
db::Statement StorePackagesByIDsStatement(const std::vector<int64_t>& ids);
// Runs a page or by-ID read above.
Result<std::vector<PackageResult>> StoreReadPackages(db::Executor& d, const db::Statement& st);
// Runs the count read above.
Result<int64_t> StoreCountPackages(db::Executor& d, const db::Statement& st);

// Writes of a sync. New packages stream in through COPY (name, version, release, epoch, arch,
// repo_id); architecture lists and soft deletes are set-based.
Result<db::CopyWriter> StoreBeginPackageCopy(db::Tx& tx);
Result<void> StoreUpdatePackageArchs(db::Executor& d, const std::vector<int64_t>& ids,
                                     const std::vector<std::string>& archs);
// The largest package ID so far: rows above it were created later.
Result<int64_t> StoreMaxPackageID(db::Executor& d);
Result<std::vector<int64_t>> StoreListLivePackageIDs(db::Executor& d, int64_t repo_id,
                                                     int64_t max_id);
Result<void> StoreSoftDeletePackages(db::Executor& d, const std::vector<int64_t>& ids);
// Refreshes the statistics and visibility map of `packages`.
Result<void> StoreAnalyzePackages(db::Executor& d);

// Start-up upkeep: indexes of earlier versions, sync flags left by a process that died during a
// sync, and the trigram index of package names (needs the pg_trgm extension).
Result<void> StoreDropOldPackageIndexes(db::Executor& d);
Result<void> StoreClearSyncFlags(db::Executor& d);
Result<void> StoreCreateTrigramExtension(db::Executor& d);
Result<void> StoreCreateNameTrigramIndex(db::Executor& d);

}  // namespace tamri::repo
