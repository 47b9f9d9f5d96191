#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace tamri::fakes {

// One architecture's image: a single gzip'd tar layer, a Docker schema-2 configuration and
// manifest. Digests are "sha256:<hex>".
struct BuiltImage {
  std::string arch;  // "amd64" or "arm64"
  std::string layer;
  std::string layer_digest;
  std::string diff_id;  // digest of the uncompressed tar
  std::string config;
  std::string config_digest;
  std::string manifest;
  std::string manifest_digest;
};

// The images of one run and the Docker manifest list over them.
struct BuiltImageSet {
  std::vector<BuiltImage> images;  // in the order of the requested architectures
  std::string index;
  std::string index_digest;
  const BuiltImage* Find(const std::string& arch) const;
};

struct ImageBuildInput {
  // Files placed into the layer, path (relative, no leading "/") -> content.
  std::map<std::string, std::string> files;
  std::vector<std::string> archs;
  // Image labels in the configuration (for example a run id that makes every run unique).
  std::map<std::string, std::string> labels;
  // The configuration's creation time (RFC 3339).
  std::string created = "2024-01-01T00:00:00Z";
};

// Builds the images. The same input always gives the same bytes (and digests).
Result<BuiltImageSet> BuildImageSet(const ImageBuildInput& input);

// A registry v2 endpoint with Basic log-in.
struct RegistryTarget {
  std::string host;  // "host:port", https
  std::string user;
  std::string password;
  bool verify_tls = true;
  bool plain_http = false;  // http:// instead of https://
};

// Pushes every layer and configuration (blob upload POST + PUT, skipped when the registry
// already has the blob), each image manifest by digest, and the manifest list under every tag.
// `repository` is "project/name".
Result<void> PushImageSet(const RegistryTarget& target, const std::string& repository,
                          const BuiltImageSet& set, const std::vector<std::string>& tags);

// Reads a manifest (or manifest list) by tag or digest; the body and its media type.
Result<std::pair<std::string, std::string>> FetchManifest(const RegistryTarget& target,
                                                          const std::string& repository,
                                                          const std::string& reference);

}  // namespace tamri::fakes
