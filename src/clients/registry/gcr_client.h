#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "clients/registry/reference.h"
#include "clients/registry/transport.h"
#include "clients/registry/types.h"
#include "core/error.h"

namespace tamri::registry_client {

// The registry-protocol back-end's view of one image.
struct GcrImageRef {
  std::string Registry;  // the registry URL without "https://" or "http://"
  std::string Project;
  std::string Repo;
  std::string Tag;
  std::string Digest;
  std::string Username;
  std::string Password;
  bool InsecureTlsVerify = false;  // true: certificates are not verified
  bool PlainHttp = false;          // the URL named "http://" explicitly
};

GcrImageRef MakeGcrImageRef(const RegistryAuth& auth, const ImageInfo& info);

// "<registry>/<project>/<repo>" with "@sha256:<digest>" (the digest wins, the prefix is added
// when missing) or ":<tag>", parsed; a failure is logged and returned as the parser gave it.
Result<Reference> BuildReference(const GcrImageRef& ref);

// Read-only image operations over the registry protocol. The calls share the connections and
// log-ins of the options' pool (one of the client's own when none is given); an image index
// resolves to its linux/amd64 entry.
class GcrClient {
 public:
  virtual ~GcrClient() = default;
  virtual Result<ConfigFile> GetImageConfig(const GcrImageRef& ref) = 0;
  virtual Result<Manifest> GetImageManifest(const GcrImageRef& ref) = 0;
  // Sum of the layer sizes the manifest declares plus the length of the raw configuration.
  virtual Result<int64_t> GetImageSize(const GcrImageRef& ref) = 0;
  virtual Result<std::string> GetRawImageConfig(const GcrImageRef& ref) = 0;
  virtual Result<std::string> GetRawImageManifest(const GcrImageRef& ref) = 0;
  // The raw manifest or index the reference names (an index stays an index).
  virtual Result<std::string> GetRawManifestList(const GcrImageRef& ref) = 0;
  // Writes the image as a Docker image archive (the docker save / docker load format) to
  // `path`, layers streamed from the registry to the file and checked against their digests;
  // the file is removed when the pull fails.
  virtual Result<void> PullAndSaveImage(const GcrImageRef& ref, const std::string& path) = 0;
  // The same, abandoned promptly once `stop` is requested (the file is removed as on any
  // failure). Back-ends that cannot be interrupted run the pull to its end.
  virtual Result<void> PullAndSaveImage(const GcrImageRef& ref, const std::string& path,
                                        std::stop_token stop) {
    (void)stop;
    return PullAndSaveImage(ref, path);
  }
};

std::unique_ptr<GcrClient> NewGcrClient(TransportOptions options = {});

}  // namespace tamri::registry_client
