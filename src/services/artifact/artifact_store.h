// The three artifact tables and their statements.
#pragma once

#include "db/db.h"
#include "services/artifact/artifact_service.h"

namespace tamri::artifact {

db::TableSpec ArtifactTable();
db::TableSpec ArtifactDetailTable();
db::TableSpec ArtifactFilesTable();

}  // namespace tamri::artifact
