#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/test_support.h"

namespace tamri::testing {

// The process-wide test certificate authority (made with openssl on first use) with a server
// certificate for 127.0.0.1 and localhost. Its certificate is the bundle named by SSL_CERT_FILE,
// so every outgoing TLS call of the process trusts the test servers and nothing else.
struct TestCA {
  std::string dir;
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};
const TestCA& SharedTestCA();

struct RegistryOptions {
  // Empty: Basic authentication with user "alice" (htpasswd, bcrypt). Otherwise token
  // authentication with this realm, service, issuer and certificate bundle of the token signer.
  std::string token_realm;
  std::string token_service;
  std::string token_issuer;
  std::string token_root_cert;
  // Share another registry's storage (an instance answering the same content differently).
  std::string storage_dir;
};

// A real registry (Debian's docker-registry, the registry v2 server) on 127.0.0.1 with TLS from
// the test CA and a throwaway filesystem storage. Throws when it does not come up.
class RegistryFixture {
 public:
  explicit RegistryFixture(RegistryOptions options = {});
  ~RegistryFixture();
  RegistryFixture(const RegistryFixture&) = delete;
  RegistryFixture& operator=(const RegistryFixture&) = delete;

  std::string host() const;  // "127.0.0.1:PORT"
  std::string url() const;   // "https://127.0.0.1:PORT"
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& storage_dir() const { return storage_dir_; }
  // The file holding a blob (or a manifest, which is stored as a blob too).
  std::string BlobPath(std::string_view digest) const;
  // Overwrites one byte in the middle of a stored blob, keeping its length.
  void CorruptBlob(std::string_view digest) const;

  // Registry protocol pushes with the Basic log-in; return the digest.
  std::string PushBlob(const std::string& repository, const std::string& data) const;
  std::string PushManifest(const std::string& repository, const std::string& reference,
                           const std::string& media_type, const std::string& body) const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::string storage_dir_;
  std::string user_ = "alice";
  std::string password_ = "wonder-land-1";
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// A test image: random incompressible layers (gzip-compressed tar archives of one file each),
// its configuration and its manifest, in Docker schema 2 or OCI form.
struct TestImage {
  std::string config;
  std::vector<std::string> layers;    // compressed blobs
  std::vector<std::string> diff_ids;  // digests of the uncompressed tars
  std::string manifest;
  std::string media_type;
  std::string digest;  // of the manifest

  static TestImage Make(bool oci, int layer_count, size_t layer_bytes,
                        const std::string& arch = "amd64", const std::string& annotation = "");
  // Pushes the blobs and the manifest under `reference` (a tag, or the digest when empty).
  void Push(const RegistryFixture& registry, const std::string& repository,
            const std::string& reference = "") const;
  int64_t Size() const;  // sum of the layer sizes plus the config length
};

// An image index (OCI) or Docker manifest list over the images with their architectures.
struct TestIndex {
  std::string body;
  std::string media_type;
  std::string digest;
  static TestIndex Make(bool oci,
                        const std::vector<std::pair<const TestImage*, std::string>>& images);
};

std::string Gzip(std::string_view data);
std::string Gunzip(std::string_view data);
// Random bytes from a fast generator (incompressible test data).
std::string RandomBytes(size_t n, uint64_t seed);

}  // namespace tamri::testing
