// Build definitions: the `builds` rows, the operations other domains call on them, and the
// service lifecycle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/service.h"
#include "core/timefmt.h"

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

// The build with that id; a missing id yields an empty record (ID 0) and no error.
Result<BuildDAO> GetBuildByID(int64_t id);

class BuildService : public Service {
 public:
  BuildService() : Service(NewLogger("build"), "build service") {}
  std::string Name() const override { return "BuildService"; }
  // Migrates `builds`.
  Result<void> Init() override;
};

}  // namespace tamri::build
