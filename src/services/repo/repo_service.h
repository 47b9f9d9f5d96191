// Software sources: the `Repo` records, the operations handlers and other slices call (sources,
// sync, package search), and the service.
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

namespace tamri::repo {

// The architectures a source, a build or a package may name, in this order.
const std::vector<std::string>& SupportedArchs();
bool IsSupportedArch(const std::string& arch);

struct RepoItem {
  int64_t ID = 0;
  std::string URL;
  std::string Architecture;
  int64_t RepoID = 0;
};

struct Repo {
  int64_t ID = 0;
  std::string RepoID;
  std::string RepoName;
  std::vector<RepoItem> URLs;
  bool GPGCheck = false;
  std::string GPGKey;
  bool SSLVerify = false;
  std::string SyncTime;
  bool Syncing = false;
};

struct RepoListResult {
  int64_t Total = 0;
  std::vector<Repo> RepoList;
};

struct PackageResult {
  int64_t ID = 0;
  std::string Name;
  std::string Version;
};

// Filters of the package search: "repo_id" (source IDs), "arch" (all must hold), "name".
struct PackageFilters {
  std::optional<std::vector<int64_t>> repo_ids;
  std::vector<std::string> archs;
  std::optional<std::string> name;
};

// Creates the source with its items after checking every URL; writes the new ID back.
Result<void> AddRepo(Repo& repo);
Result<void> UpdateRepo(const Repo& repo);
Result<void> DeleteRepo(int64_t id);
Result<Repo> GetRepo(int64_t id);
Result<RepoListResult> GetRepoList(int64_t page, int64_t page_size,
                                   const std::vector<std::string>& archs);
// The read GetRepoList makes for a page.
db::Statement RepoListStatement(int64_t page, int64_t page_size,
                                const std::vector<std::string>& archs);
// A whole synchronisation of the source in the caller's thread.
Result<void> SyncRepo(int64_t id);
Result<Page<PackageResult>> GetPackagesByConditions(const PackageFilters& filters, int64_t page,
                                                    int64_t page_size);
Result<std::vector<PackageResult>> GetPackagesByIDs(const std::vector<int64_t>& ids);
// The page read of GetPackagesByConditions and the read of GetPackagesByIDs.
db::Statement PackagePageStatement(const PackageFilters& f, int64_t page, int64_t page_size);
db::Statement PackagesByIDsStatement(const std::vector<int64_t>& ids);

class RepoService : public Service {
 public:
  std::string Name() const override { return "RepoService"; }
  Result<void> Init() override;
  Result<void> Launch() override;
  Result<void> Stop() override;
};

}  // namespace tamri::repo
