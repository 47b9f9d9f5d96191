// Rendering of the stored build file: the Dockerfile of an application-image build and the YAML
// build configuration of a base-image build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/error.h"
#include "services/build/build_request.h"
#include "services/repo/repo_service.h"

namespace tamri::build {

// The Dockerfile of an application-image build: the data template's content with its markers
// replaced.
Result<std::string> generateDockerfile(const AppImageBuildConfig& req);

// The software-source options of the sources (in the build's order) for one architecture,
// joined by blanks; empty when none matched or a source could not be read.
std::string generateRepoConfig(const std::vector<int64_t>& repo_ids, const std::string& arch);

// The options of one URL of a source; `position` counts the build's sources from 0.
std::string generateSingleConfig(const repo::RepoItem& item, size_t position,
                                 const repo::Repo& source);

// Loads and parses the request's data template as a string-keyed YAML mapping, and sets the
// request's WithRpm flag.
Result<YAML::Node> ParseTemplate(BaseImageBuildConfig& req);

// The YAML build configuration of a base-image build.
Result<std::string> GenerateConfigYAML(const BaseImageBuildConfig& req, const YAML::Node& tmpl);

}  // namespace tamri::build
