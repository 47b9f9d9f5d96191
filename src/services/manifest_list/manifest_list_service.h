// Manifest lists: one `artifact_manifest` row per multi-architecture image index a task
// produced, with its tags; the operations other domains call, and the service lifecycle.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/service.h"
#include "core/timefmt.h"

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

// Removes the rows of the task (the registry is not touched).
Result<void> DeleteManifestListByTaskUUID(const std::string& task_uuid);

class ManifestListService : public Service {
 public:
  ManifestListService() : Service(NewLogger("manifest_list"), "artifact manifest service") {}
  std::string Name() const override { return "ManifestListService"; }
  // Migrates `artifact_manifest`.
  Result<void> Init() override;
};

}  // namespace tamri::manifest_list
