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
// Newest updated_at first; only the list columns are filled (see GetBuildList).
Result<std::vector<BuildDAO>> StoreListBuilds(db::Executor& d, const BuildFilters& f, int64_t page,
                                              int64_t page_size);
db::Statement StoreBuildSummariesStatement(const std::vector<int64_t>& ids);
Result<std::map<int64_t, BuildSummary>> StoreBuildSummaries(db::Executor& d,
                                                            const std::vector<int64_t>& ids);
// Number of rows removed.
Result<int64_t> StoreDeleteBuild(db::Executor& d, int64_t id);
// Sets need_rebuild and updated_at; number of rows changed.
Result<int64_t> StoreUpdateNeedRebuild(db::Executor& d, int64_t id, bool flag);
// nullopt when no row has the id.
Result<std::optional<bool>> StoreGetNeedRebuild(db::Executor& d, int64_t id);
Result<std::vector<int64_t>> StoreAutoBuildIDs(db::Executor& d, int64_t base_build_id,
                                               int build_type);

}  // namespace tamri::build
