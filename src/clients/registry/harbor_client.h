#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clients/registry/types.h"
#include "core/error.h"

namespace tamri::registry_client {

// Changes and lookups through the Harbor REST API (/api/v2.0). Failures return the fixed texts
// of each call; the details (status, body, cause) go to the log only.
class HarborClient {
 public:
  virtual ~HarborClient() = default;
  virtual Result<void> AddTag(const ImageInfo& info, const std::string& tag) = 0;
  // True when the artifact `info.Digest` exists, false when Harbor answers 404.
  virtual Result<bool> CheckArtifactExists(const ImageInfo& info) = 0;
  virtual Result<void> DeleteArtifact(const ImageInfo& info) = 0;
  // Deletes `info.Tag` from the artifact `info.Digest`; a tag that is not there counts as gone.
  virtual Result<void> DeleteTag(const ImageInfo& info) = 0;
  virtual Result<std::vector<std::string>> ListTags(const ImageInfo& info) = 0;
};

// The overall time limit of every Harbor call.
inline constexpr std::chrono::seconds kHarborTimeout{3};

std::unique_ptr<HarborClient> NewHarborClient(const RegistryAuth& auth);

// One Harbor path segment: percent-encoded so that it stays one segment ("/" as %2F, "." and
// ".." spelt out), while ordinary names, "sha256:<hex>" and tags pass unchanged.
std::string HarborPathSegment(std::string_view segment);

}  // namespace tamri::registry_client
