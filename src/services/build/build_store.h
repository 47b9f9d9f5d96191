// The `builds` table and its statements.
#pragma once

#include <optional>

#include "db/db.h"
#include "services/build/build_service.h"

namespace tamri::build {

db::TableSpec BuildsTable();

// Inserts the row (a zero retain_count takes the column default) and fills its id and times.
// Unique violations come back as the database reports them (the index name is in the text).
Result<void> StoreCreateBuild(db::Executor& d, BuildDAO& row);
// nullopt when no row has the id.
Result<std::optional<BuildDAO>> StoreGetBuild(db::Executor& d, int64_t id);

}  // namespace tamri::build
