#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "clients/registry/gcr_client.h"
#include "clients/registry/harbor_client.h"
#include "clients/registry/types.h"
#include "core/error.h"

namespace tamri::registry_client {

// Tags an UpdateTag call could not add or remove.
struct TagUpdateResult {
  std::vector<std::string> failed_add;
  std::vector<std::string> failed_remove;
};

// The one way the service talks to a container registry: image reads over the registry
// protocol, tag and artifact changes through the Harbor API. Image reads keep their connections
// and log-ins in a pool (TransportOptions::pool) that clients may share; nothing else is cached.
// Operations may run from several threads at once.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<void> PullAndSaveImage(const ImageInfo& info, const std::string& path) = 0;
  // The same, abandoned promptly once `stop` is requested (the file is removed as on any
  // failure). Clients that cannot be interrupted run the pull to its end.
  virtual Result<void> PullAndSaveImage(const ImageInfo& info, const std::string& path,
                                        std::stop_token stop) {
    (void)stop;
    return PullAndSaveImage(info, path);
  }
  virtual Result<int64_t> GetImageSize(const ImageInfo& info) = 0;
  virtual Result<Manifest> GetImageManifest(const ImageInfo& info) = 0;
  virtual Result<ConfigFile> GetImageConfig(const ImageInfo& info) = 0;
  virtual Result<std::string> GetRawImageManifest(const ImageInfo& info) = 0;
  virtual Result<std::string> GetRawImageConfig(const ImageInfo& info) = 0;
  // The raw manifest or index `info` names, as it stands.
  virtual Result<std::string> GetRawManifestList(const ImageInfo& info) = 0;
  // Adds and removes tags of the artifact `info.Digest`; single failures only fill the lists.
  virtual Result<TagUpdateResult> UpdateTag(const ImageInfo& info,
                                            const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) = 0;
  // Deletes the index `info.Digest` and then each of its entries that still exists.
  virtual Result<void> DeleteManifestArtifact(const ImageInfo& info) = 0;
  virtual Result<bool> CheckArtifactExists(const ImageInfo& info) = 0;
  virtual Result<std::vector<std::string>> ListTags(const ImageInfo& info) = 0;
};

// A client over the given back-ends (tests put fakes in).
std::unique_ptr<Client> MakeClient(RegistryAuth auth, std::unique_ptr<GcrClient> gcr,
                                   std::unique_ptr<HarborClient> harbor);

// Probes the registry (connectivity, then the log-in against /v2/) and makes a client for it.
Result<std::unique_ptr<Client>> NewClient(const RegistryAuth& auth, TransportOptions options = {});
Result<std::unique_ptr<Client>> NewClient(const std::string& url, const std::string& username,
                                          const std::string& password,
                                          bool skip_insecure_tls_verify);

// GET <url>/v2/ with Basic credentials (sent even when both are empty); success on 200 only.
Result<void> CheckRegistryAuth(const std::string& url, const std::string& username,
                               const std::string& password, bool skip_insecure_tls_verify,
                               TransportOptions options = {});

// Makes clients; services receive one at construction so that tests can substitute it.
class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual Result<std::unique_ptr<Client>> NewClient(const RegistryAuth& auth) const = 0;
};

// The factory of real clients (NewClient with its probes). Its clients share one connection pool
// (the options' pool, or one of its own), kept for the factory's lifetime.
std::shared_ptr<ClientFactory> NewClientFactory(TransportOptions options = {});

}  // namespace tamri::registry_client
