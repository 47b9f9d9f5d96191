// Build definitions: the `builds` rows, the operations other domains call on them, and the
// service lifecycle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/page.h"
#include "core/service.h"
#include "core/timefmt.h"
#include "db/db.h"

namespace tamri::build {

inline constexpr int kBuildTypeBase = 1;
inline constexpr int kBuildTypeApp = 2;

// One Dockerfile instruction as the user entered it: keyword (any letter case) and the rest.
struct DockerfileCommands {
  std::string Cmd;
  std::string Content;
};

// A row of `builds`. List-valued columns are kept as JSON text in the table.
struct BuildDAO {
  int64_t ID = 0;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  std::string CreatorUUID;
  int BuildType = 0;
  std::string BuildName;
  std::string BuildDesc;
  std::vector<std::string> Architectures;
  std::vector<int64_t> RpmRepoID;
  std::vector<std::string> PackageList;
  std::vector<int64_t> PackageListIDs;
  std::string ImageProject;
  std::string ImageRepo;
  std::string ImageTag;
  bool SyncLatest = false;
  std::string Maintainer;
  std::string BuildContent;
  bool EnableAutoDelete = false;
  int RetainCount = 5;
  std::string Timezone;
  std::string Charset;
  bool WithRpm = false;
  std::string TemplateID;
  int64_t BaseBuildID = 0;
  bool EnableAutoBuild = false;
  bool NeedRebuild = false;
  std::vector<DockerfileCommands> DockerfileCommandList;
};

struct AppImageBuildConfig;
struct BaseImageBuildConfig;

// The list filters; each applies when set. The name matches as a substring (LIKE '%name%').
struct BuildFilters {
  std::optional<int> build_type;          // applied when > 0
  std::optional<std::string> build_name;  // applied when non-empty
  std::optional<bool> with_rpm;
};

// A build list item.
struct BuildListResult {
  int64_t ID = 0;
  std::string Creator;
  int BuildType = 0;
  std::string BuildName;
  std::vector<std::string> Architectures;
  std::string ImageShortRef;  // repository:tag
  int LatestTaskStatus = 0;
  bool CanDownload = false;
};

// What the task list shows of a build.
struct BuildSummary {
  std::string BuildName;
  std::vector<std::string> Architectures;
};

// Renders the build file and inserts the build; returns its id. Name and image clashes are
// reported with their own texts.
Result<int64_t> CreateBuild(const AppImageBuildConfig& req);
Result<int64_t> CreateBuild(BaseImageBuildConfig& req);
// One page of builds, newest update first. The rows carry only what the list shows: id,
// creator_uuid, build_type, build_name, architectures, image_repo, image_tag.
Result<Page<BuildDAO>> GetBuildList(const BuildFilters& filters, int64_t page, int64_t page_size);
// The page read of GetBuildList, to be sent ahead with the session check.
db::Statement GetBuildListStatement(const BuildFilters& filters, int64_t page, int64_t page_size);
// The list items of a page: creators (soft-deleted ones included) and the tasks' state in one
// read each. A creator that does not exist fails the whole page ("账户不存在").
Result<std::vector<BuildListResult>> DescribeBuildList(const std::vector<BuildDAO>& builds);
// The build with that id; a missing id yields an empty record (ID 0) and no error.
Result<BuildDAO> GetBuildByID(int64_t id);
// Name and architectures of the builds with these ids, in one read; missing ids are absent.
Result<std::map<int64_t, BuildSummary>> GetBuildSummaries(const std::vector<int64_t>& ids);
// The read of GetBuildSummaries, to be sent ahead with other reads (db::Database::Prefetch).
db::Statement GetBuildSummariesStatement(const std::vector<int64_t>& ids);
// Deletes the build after its tasks with their manifest lists and artifacts; returns the build.
Result<BuildDAO> DeleteBuildByID(int64_t id);
Result<void> UpdateNeedRebuild(int64_t id, bool flag);
Result<bool> GetNeedRebuildByID(int64_t id);
// Ids of the builds of `build_type` on the base build with automatic builds on, oldest first,
// at most 1000.
Result<std::vector<int64_t>> GetAutoBuildEnabledIDsByBuildID(int64_t base_build_id, int build_type);

class BuildService : public Service {
 public:
  BuildService() : Service(NewLogger("build"), "build service") {}
  std::string Name() const override { return "BuildService"; }
  // Migrates `builds`.
  Result<void> Init() override;
};

}  // namespace tamri::build
