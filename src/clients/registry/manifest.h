#pragma once

#include <string>
#include <string_view>

#include "clients/registry/types.h"
#include "core/error.h"

namespace tamri::registry_client {

// The manifest kinds this client reads.
enum class ManifestKind { kImage, kIndex, kUnsupported };

// Kind of a manifest from its media type, or from its content when the registry sent none (an
// OCI manifest may leave "mediaType" out).
ManifestKind KindOf(std::string_view media_type, std::string_view body);

// Accept header value listing every manifest and index type the client reads.
std::string ManifestAcceptHeader();

// Parsers; every descriptor must carry a valid digest and a size that is not negative.
Result<Manifest> ParseManifest(std::string_view body);
Result<IndexManifest> ParseIndex(std::string_view body);
Result<ConfigFile> ParseConfigFile(std::string_view body);

// True when `p` satisfies `want` (the way an index entry is chosen for a platform): equal OS
// and architecture, and variant and OS version when `want` names them.
bool PlatformSatisfies(const Platform& p, const Platform& want);

}  // namespace tamri::registry_client
