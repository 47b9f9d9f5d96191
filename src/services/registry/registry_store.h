// The `registry` table: its spec and its SQL, and nothing else.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "services/registry/registry_service.h"

namespace tamri::registry {

db::TableSpec RegistryTable();

// Inserts the row (created_at and updated_at from the database clock) and fills its id and times.
Result<void> StoreCreateRegistry(db::Executor& d, RegistryDAO& row);
Result<void> StoreDeleteRegistry(db::Executor& d, int64_t id);
// Columns and values for StoreUpdateRegistry; only the updatable columns are accepted.
using ColumnValues = std::vector<std::pair<std::string, db::Param>>;
// Sets the given columns and updated_at of the row; an empty list does nothing.
Result<void> StoreUpdateRegistry(db::Executor& d, int64_t id, const ColumnValues& columns);
// A missing row: the "record not found" error.
Result<RegistryDAO> StoreGetRegistry(db::Executor& d, int64_t id);
// Newest updated_at first; no second query when the table is empty.
Result<RegistryPage> StoreListRegistries(db::Executor& d, int64_t page, int64_t page_size);

}  // namespace tamri::registry
