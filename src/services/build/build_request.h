// The bodies of the two build creation requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/build/build_service.h"

namespace tamri::build {

// Fields shared by both kinds of build.
struct CommonImageConfig {
  std::vector<int64_t> RpmRepoID;
  std::vector<std::string> PackageList;
  std::vector<int64_t> PackageListIDs;
  std::string BuildName;
  std::string BuildDesc;
  std::string ImageProject;
  std::string ImageRepo;
  std::string ImageTag;
  bool SyncLatest = false;
  std::string Maintainer;
  std::string CreatorUUID;  // always the caller's UUID, never taken from the body
  std::vector<std::string> Architectures;
  std::string TemplateUUID;
  bool EnableAutoDelete = false;
  int RetainCount = 0;
};

struct AppImageBuildConfig : CommonImageConfig {
  int64_t BaseBuildID = 0;
  bool EnableAutoBuild = false;
  std::vector<DockerfileCommands> DockerfileCommandList;
};

struct BaseImageBuildConfig : CommonImageConfig {
  std::string Timezone;
  std::string Charset;
  // Set by ParseTemplate; never read from JSON.
  bool WithRpm = false;
};

}  // namespace tamri::build
