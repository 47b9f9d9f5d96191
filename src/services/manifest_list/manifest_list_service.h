// Manifest lists: one `artifact_manifest` row per multi-architecture image index a task
// produced, with its tags; re-tagging and deletion in the registry and the table together,
// retention, the images built on an index, the operations other domains call, and the service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/page.h"
#include "core/service.h"
#include "core/timefmt.h"
#include "services/build/build_service.h"
#include "services/task/task_service.h"

namespace tamri::registry_client {
class ClientFactory;
}

namespace tamri::manifest_list {

// A row of `artifact_manifest`. Sha256 and ParentSha256 are bare hexadecimal digests; Tags is a
// comma-separated list; ImageProjectRepo is project "/" repository.
struct ManifestListDAO {
  int64_t ID = 0;
  int64_t BuildID = 0;
  std::string Sha256;
  std::string TaskUUID;
  std::string Tags;
  std::string ImageProjectRepo;
  TimePoint CreatedAt;
  std::string ParentSha256;
};

// A row as the list routes show it, with its build's name and type.
struct ManifestListResponse {
  int64_t BuildID = 0;
  std::string BuildName;
  int BuildType = 0;
  std::string ImageProjectRepo;
  std::string TaskUUID;
  std::string Tags;
  std::string Sha256;
  std::string CreatedAt;  // "2025-03-01 14:05:09", local time
};

using ManifestListPage = Page<ManifestListResponse>;

// The filters of a list query; only those given restrict it. Times are texts
// "YYYY-MM-DD hh:mm:ss" in local time; one that does not parse fails the query.
struct ManifestListQuery {
  std::optional<int64_t> BuildID;
  std::optional<std::string> ImageProjectRepo;  // substring match
  std::optional<std::string> StartTime;
  std::optional<std::string> EndTime;
};

// Records the index a successful task of `build` pushed: tags are the build's image tag, and
// "latest" when it syncs latest; the tags leave every older row of the same repository.
Result<void> CreateManifestList(const task::TaskDAO& task, const build::BuildDAO* build,
                                const std::string& digest, const std::string& parent_digest);

// Keeps the newest `RetainCount` indexes of the build and deletes the older ones (registry
// first, then the row), newest first; stops at the first failure. A negative count keeps all.
Result<void> TriggerAutoDeleteIfNeeded(const build::BuildDAO& build);

// The first row of the task.
Result<ManifestListDAO> GetManifestListByTaskUUID(const std::string& task_uuid);

// One page, newest first, with the total of matching rows.
Result<ManifestListPage> QueryManifestList(const ManifestListQuery& query, int64_t page,
                                           int64_t page_size);

// Sets the tags of the index `sha256` to the comma-separated `tags`, in the registry and the
// table, taking added tags away from the other indexes of the repository first. Single tags that
// the registry refuses end in the returned warning (empty when everything succeeded).
Result<std::string> UpdateImageTag(const std::string& sha256, const std::string& tags);

// Deletes the index (and its images) from the registry, then the row.
Result<void> DeleteManifestList(const std::string& sha256);

// The distinct tags of the rows of that exact repository, trimmed, empties dropped.
Result<std::vector<std::string>> GetTagsByImageProjectRepo(const std::string& image_project_repo);

// The indexes built on `sha256`, directly or through others, depth first (each one followed at
// once by those built on it), and one page of them.
Result<ManifestListPage> GetRelatedImagesList(const std::string& sha256, int64_t page,
                                              int64_t page_size);

// Removes the rows of the task (the registry is not touched).
Result<void> DeleteManifestListByTaskUUID(const std::string& task_uuid);

class ManifestListService : public Service {
 public:
  // `registry_clients`: makes the clients of the current registry.
  explicit ManifestListService(
      std::shared_ptr<registry_client::ClientFactory> registry_clients = nullptr)
      : Service(NewLogger("manifest_list"), "artifact manifest service"),
        registry_clients_(std::move(registry_clients)) {}
  std::string Name() const override { return "ManifestListService"; }
  // Installs the client factory for the functions above, then migrates `artifact_manifest`.
  Result<void> Init() override;

 private:
  std::shared_ptr<registry_client::ClientFactory> registry_clients_;
};

}  // namespace tamri::manifest_list
