// Manifests, image indexes (manifest lists) and image configurations come from registries, with
// whatever media type the registry labels them.
#include <cstdlib>
#include <string_view>

#include "clients/registry/digest.h"
#include "clients/registry/manifest.h"

namespace {

namespace rc = tamri::registry_client;

void CheckDescriptor(const rc::Descriptor& d) {
  if (!rc::ValidDigest(d.Digest) || d.Size < 0) std::abort();
  // Every accepted digest can be checked against content and named as a file.
  if (!rc::Digester::ForDigest(d.Digest)) std::abort();
  if (rc::DigestHex(d.Digest).size() + 7 != d.Digest.size()) std::abort();
  if (d.Platform && !rc::PlatformSatisfies(*d.Platform, *d.Platform)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  static const std::string_view kLabels[] = {
      "",
      "application/json",
      "text/plain; charset=utf-8",
      rc::media_type::kDockerManifest,
      rc::media_type::kOciManifest,
      "application/vnd.oci.image.index.v1+json ; charset=utf-8",
      rc::media_type::kDockerManifestList,
  };
  for (std::string_view label : kLabels) (void)rc::KindOf(label, body);

  if (auto m = rc::ParseManifest(body)) {
    CheckDescriptor(m->Config);
    for (const auto& l : m->Layers) CheckDescriptor(l);
    if (m->Subject) CheckDescriptor(*m->Subject);
  }
  if (auto idx = rc::ParseIndex(body)) {
    for (const auto& d : idx->Manifests) CheckDescriptor(d);
  }
  if (auto c = rc::ParseConfigFile(body)) {
    if (!c->Raw.is_object()) std::abort();
    (void)c->Raw.dump();
  }
  return 0;
}
