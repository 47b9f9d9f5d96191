#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tamri::registry_client {

// Identity tag of content whose digest differs from the one it was asked for by.
inline constexpr std::string_view kDigestMismatchTag = "registry.digest_mismatch";

// True for "sha256:" + 64 or "sha512:" + 128 lower-case hexadecimal digits.
bool ValidDigest(std::string_view digest);
// The hexadecimal part of a valid digest.
std::string_view DigestHex(std::string_view digest);

// Incremental digest of a stream for one of the algorithms ValidDigest accepts.
class Digester {
 public:
  // For the algorithm of `digest` ("sha256:..." or "sha512:...").
  static Result<Digester> ForDigest(std::string_view digest);
  void Update(std::string_view data);
  // "<algorithm>:<hex>"; the digester cannot be updated afterwards.
  std::string Finish();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  std::string algorithm_;
};

// "sha256:<hex>" of the bytes.
std::string Sha256Digest(std::string_view data);
// Ok when `data` hashes to `expected`; otherwise an error tagged kDigestMismatchTag that names
// `what` (for example "manifest") and both digests.
Result<void> VerifyDigest(std::string_view data, std::string_view expected, std::string_view what);
Error DigestMismatch(std::string_view what, std::string_view expected, std::string_view actual);

}  // namespace tamri::registry_client
