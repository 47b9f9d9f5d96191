// Artifacts of build tasks: one `artifact` row per architecture image, its `artifact_detail`
// row, and the stored files in `artifact_files`; the service lifecycle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/service.h"

namespace tamri::artifact {

// Data types of artifact files.
inline constexpr int kFileScanReport = 1;
inline constexpr int kFileBuildLog = 2;
inline constexpr int kFileImageData = 3;
inline constexpr int kFileRpmList = 4;
inline constexpr int kFileTestReport = 5;
inline constexpr int kFileManifest = 6;
inline constexpr int kFileConfig = 7;

struct ArtifactDAO {
  std::string Sha256;
  std::string TaskUUID;
  int64_t DetailID = 0;
  int Type = 0;
  std::string ParentSha256;
};

struct ArtifactDetailDAO {
  int64_t ID = 0;
  std::vector<std::string> LayerIDs;
  std::string Architecture;
  std::string BuildLogUUID;
  std::string ScanReportUUID;
  std::string TestReportUUID;
  std::string WholeRpmListUUID;
  std::string ImageDataUUID;
  std::string ImageManifestUUID;
  std::string ImageConfigUUID;
};

struct ArtifactFilesDAO {
  std::string UUID;
  std::string Sha256;
  std::string Content;
  int Type = 0;
};

class ArtifactService : public Service {
 public:
  ArtifactService() : Service(NewLogger("artifact"), "artifact service") {}
  std::string Name() const override { return "ArtifactService"; }
  // Migrates the three tables.
  Result<void> Init() override;
};

}  // namespace tamri::artifact
