// Rendering of the stored build file. (To be written: every function fails for now.)
#include "services/build/build_file.h"

namespace tamri::build {

Result<std::string> generateDockerfile(const AppImageBuildConfig&) {
  return Fail("not implemented");
}

std::string generateRepoConfig(const std::vector<int64_t>&, const std::string&) { return ""; }

std::string generateSingleConfig(const repo::RepoItem&, size_t, const repo::Repo&) { return ""; }

Result<YAML::Node> ParseTemplate(BaseImageBuildConfig&) { return Fail("not implemented"); }

Result<std::string> GenerateConfigYAML(const BaseImageBuildConfig&, const YAML::Node&) {
  return Fail("not implemented");
}

}  // namespace tamri::build
