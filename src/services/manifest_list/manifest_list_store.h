// The `artifact_manifest` table and its statements.
#pragma once

#include "db/db.h"
#include "services/manifest_list/manifest_list_service.h"

namespace tamri::manifest_list {

db::TableSpec ManifestListTable();

Result<void> StoreDeleteManifestListsByTask(db::Executor& d, const std::string& task_uuid);

}  // namespace tamri::manifest_list
