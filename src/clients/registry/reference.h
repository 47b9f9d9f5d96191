#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tamri::registry_client {

// A parsed image reference "registry/repository:tag" or "registry/repository@digest".
struct Reference {
  std::string registry;    // host, optionally with ":port"
  std::string repository;  // path inside the registry, "/"-separated
  std::string tag;         // set when the reference names a tag
  std::string digest;      // set when it names a digest (then the tag is empty)

  // What the registry's manifest endpoint is asked for: the digest, else the tag.
  const std::string& identifier() const { return digest.empty() ? tag : digest; }
  // "registry/repository".
  std::string Name() const { return registry + "/" + repository; }
  std::string String() const;
};

// Parses a reference whose first path element is always the registry. The repository follows
// the distribution grammar (lower-case components joined by ".", "_", "__" or dashes), a tag is
// [A-Za-z0-9_][A-Za-z0-9_.-]{0,127} and a digest "sha256:" with 64 lower-case hex digits. A
// reference that names neither tag nor digest means the tag "latest"; one that names both
// ("repo:tag@digest") keeps the digest.
Result<Reference> ParseReference(std::string_view text);

}  // namespace tamri::registry_client
