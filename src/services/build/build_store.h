// The `builds` table and its statements.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "core/count_cache.h"
#include "db/db.h"
#include "services/build/build_service.h"

namespace tamri::build {

db::TableSpec BuildsTable();

// Totals of the build list. Creation and deletion mark it changed once committed (the filtered
// columns never change afterwards).
CountCache& BuildListCounts();

// Inserts the row (a zero retain_count takes the column default) and fills its id and times.
// Unique violations come back as the database reports them (the index name is in the text).
Result<void> StoreCreateBuild(db::Executor& d, BuildDAO& row);
// nullopt when no row has the id.
Result<std::optional<BuildDAO>> StoreGetBuild(db::Executor& d, int64_t id);
Result<int64_t> StoreCountBuilds(db::Executor& d, const BuildFilters& f);
// The read of StoreListBuilds.
db::Statement StoreListBuildsStatement(const BuildFilters& f, int64_t page, int64_t page_size);
// One column ("id" or "creator_uuid") of that page, for other domains' reads about it.
db::Statement StoreListBuildsColumnStatement(const BuildFilters& f, int64_t page, int64_t page_size,
                                             std::string_view column);
// Newest updated_at first; only the list columns are filled (see GetBuildList).
Result<std::vector<BuildDAO>> StoreListBuilds(db::Executor& d, const BuildFilters& f, int64_t page,
                                              int64_t page_size);
// Every id that `ids` (one bigint column, its own parameters) selects -> its build's name and
// architectures, nullopt when none; the statement alone is the read itself.
db::Statement StoreBuildSummariesInStatement(const db::Statement& ids);
Result<std::map<int64_t, std::optional<BuildSummary>>> StoreBuildSummariesIn(
    db::Executor& d, const db::Statement& ids);
// Number of rows removed.
Result<int64_t> StoreDeleteBuild(db::Executor& d, int64_t id);
// Sets need_rebuild and updated_at; number of rows changed.
Result<int64_t> StoreUpdateNeedRebuild(db::Executor& d, int64_t id, bool flag);
// nullopt when no row has the id.
Result<std::optional<bool>> StoreGetNeedRebuild(db::Executor& d, int64_t id);
Result<std::vector<int64_t>> StoreAutoBuildIDs(db::Executor& d, int64_t base_build_id,
                                               int build_type);

}  // namespace tamri::build
