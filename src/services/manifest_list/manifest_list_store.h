// The `artifact_manifest` table and its statements.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/page.h"
#include "db/db.h"
#include "services/manifest_list/manifest_list_service.h"

namespace tamri::manifest_list {

db::TableSpec ManifestListTable();

// The conditions of a list query; each one present adds a condition.
struct ManifestListFilter {
  std::optional<int64_t> BuildID;
  // Substring of image_project_repo (LIKE '%value%', the value bound as a parameter).
  std::optional<std::string> ImageProjectRepo;
  std::optional<TimePoint> Start;  // created_at >= Start
  std::optional<TimePoint> End;    // created_at <= End
};

// Inserts the row and fills its id and created_at (the database clock unless CreatedAt is set).
Result<void> StoreInsertManifestList(db::Executor& d, ManifestListDAO& row);
Result<void> StoreUpdateTagsByID(db::Executor& d, int64_t id, const std::string& tags);
// The number of rows changed.
Result<int64_t> StoreUpdateTagsBySHA256(db::Executor& d, const std::string& sha256,
                                        const std::string& tags);
// Every list below is ordered newest created_at first (ties: newest id first).
Result<std::vector<ManifestListDAO>> StoreListByImageProjectRepo(db::Executor& d,
                                                                 const std::string& repo);
Result<std::vector<ManifestListDAO>> StoreListByBuildID(db::Executor& d, int64_t build_id);
Result<std::vector<ManifestListDAO>> StoreListByParent(db::Executor& d,
                                                       const std::string& parent_sha256);
Result<Page<ManifestListDAO>> StoreQueryManifestList(db::Executor& d,
                                                     const ManifestListFilter& filter, int64_t page,
                                                     int64_t page_size);
// The first row (lowest id) with the value; a missing row: the "record not found" error.
Result<ManifestListDAO> StoreGetBySHA256(db::Executor& d, const std::string& sha256);
Result<ManifestListDAO> StoreGetByTaskUUID(db::Executor& d, const std::string& task_uuid);
Result<void> StoreDeleteBySHA256(db::Executor& d, const std::string& sha256);
Result<void> StoreDeleteManifestListsByTask(db::Executor& d, const std::string& task_uuid);

}  // namespace tamri::manifest_list
