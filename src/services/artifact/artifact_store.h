// The three artifact tables and their statements.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "services/artifact/artifact_service.h"

namespace tamri::artifact {

db::TableSpec ArtifactTable();
db::TableSpec ArtifactDetailTable();
db::TableSpec ArtifactFilesTable();

// Inserts the detail row and fills its id.
Result<void> StoreCreateDetail(db::Executor& d, ArtifactDetailDAO& row);
Result<void> StoreCreateArtifact(db::Executor& d, const ArtifactDAO& row);
// In database order; `skip_manifests` leaves out type-1 rows.
Result<std::vector<ArtifactDAO>> StoreListArtifactsByTask(db::Executor& d,
                                                          const std::string& task_uuid,
                                                          bool skip_manifests);
Result<std::optional<ArtifactDetailDAO>> StoreGetDetail(db::Executor& d, int64_t id);
// The id of a detail row of the architecture whose layer list equals, as a JSON value, one of
// the lists of `candidates` (a JSON array of layer lists); the longest match first, then the
// oldest row. nullopt when none matches.
Result<std::optional<int64_t>> StoreFindDetailByLayers(db::Executor& d,
                                                       const std::string& candidates,
                                                       const std::string& arch);
// The artifact row of the detail, first by primary key.
Result<std::optional<ArtifactDAO>> StoreGetArtifactByDetail(db::Executor& d, int64_t detail_id);
Result<int64_t> StoreCountFiles(db::Executor& d, const std::string& sha256, int type);
Result<void> StoreCreateFile(db::Executor& d, const ArtifactFilesDAO& row);
Result<std::vector<FileListResult>> StoreListFiles(db::Executor& d, const std::string& sha256);
Result<std::optional<ArtifactFilesDAO>> StoreGetFile(db::Executor& d, const std::string& uuid);
Result<void> StoreDeleteDetail(db::Executor& d, int64_t id);
Result<void> StoreDeleteFiles(db::Executor& d, const std::string& sha256);
Result<void> StoreDeleteArtifactsByTask(db::Executor& d, const std::string& task_uuid);

}  // namespace tamri::artifact
