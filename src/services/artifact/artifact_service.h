// Artifacts of build tasks: one `artifact` row per architecture image, its `artifact_detail`
// row, and the stored files in `artifact_files`; the operations the task domain and the
// handlers call, and the service lifecycle.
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

inline bool IsValidFileType(int type) { return type >= kFileScanReport && type <= kFileConfig; }

struct ArtifactDAO {
  std::string Sha256;
  std::string TaskUUID;
  int64_t DetailID = 0;
  int Type = 0;
  std::string ParentSha256;
};

// What readers of a task's artifacts get: the `artifact` columns.
using ArtifactResult = ArtifactDAO;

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

struct FileListResult {
  std::string UUID;
  int Type = 0;
};

// Records one architecture image of a task: its detail row and its artifact row (keyed by the
// image digest, parent_sha256 = the manifest-list digest), both or neither.
Result<void> CreateArtifact(const std::string& sha256, const std::string& task_uuid,
                            const std::string& manifest_sha256, ArtifactDetailDAO detail);
// The task's artifact rows in database order, type-1 rows left out.
Result<std::vector<ArtifactResult>> GetArtifactByTaskUUID(const std::string& task_uuid);
// The detail row; an empty row (ID 0) when missing.
Result<ArtifactDetailDAO> GetArtifactDetailByID(int64_t id);
// The manifest-list digest of the recorded image of the same architecture whose layers are the
// longest proper prefix of `layer_ids` (the base image); empty when there is none.
Result<std::string> GetParentSHA256(const std::vector<std::string>& layer_ids,
                                    const std::string& arch);
// Stores one file of an image unless a file of that type is already stored for the digest (then
// it reports success and stores nothing). Calls for one digest are serialised in the process.
Result<void> CreateArtifactFile(const std::string& sha256, const std::string& content, int type,
                                const std::string& uuid);
Result<std::vector<FileListResult>> GetFileListBySha256(const std::string& sha256);
// The file; an empty row when missing.
Result<ArtifactFilesDAO> GetFileByUUID(const std::string& uuid);
// Removes the task's artifact rows, their detail rows and every file stored under their digests.
Result<void> DeleteArtifactsByTaskUUID(const std::string& task_uuid);

class ArtifactService : public Service {
 public:
  ArtifactService() : Service(NewLogger("artifact"), "artifact service") {}
  std::string Name() const override { return "ArtifactService"; }
  // Migrates the three tables.
  Result<void> Init() override;
};

}  // namespace tamri::artifact
