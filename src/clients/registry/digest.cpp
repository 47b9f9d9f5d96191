/*
 * Checks the form of sha256 and sha512 digest strings and computes digests in the same
 * "algorithm:hex" form. A Digester takes its algorithm from the digest it will be compared with,
 * is fed through Update and is read once with Finish. VerifyDigest runs that sequence over data
 * held in memory.
 */
#include "clients/registry/digest.h"

#include <fmt/format.h>

#include "core/strings.h"

namespace tamri::registry_client {
namespace {

bool LowerHex(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// The prefix is 7 characters long in both cases; 32 hash bytes give 64 hex digits and 64 bytes
// give 128. Upper-case hex is refused.
bool ValidDigest(std::string_view digest) {
  if (digest.starts_with("sha256:")) return LowerHex(digest.substr(7), 64);
  if (digest.starts_with("sha512:")) return LowerHex(digest.substr(7), 128);
  return false;
}

// Without a colon the whole input is returned. The result points into the caller's text and must
// not outlive it.
std::string_view DigestHex(std::string_view digest) {
  size_t colon = digest.find(':');
  return colon == std::string_view::npos ? digest : digest.substr(colon + 1);
}

// Looks at the prefix only, so the hex part is not validated here.
Result<Digester> Digester::ForDigest(std::string_view digest) {
  const EVP_MD* md = nullptr;
  Digester d;
  if (digest.starts_with("sha256:")) {
    md = EVP_sha256();
    d.algorithm_ = "sha256";
  } else if (digest.starts_with("sha512:")) {
    md = EVP_sha512();
    d.algorithm_ = "sha512";
  } else {
    return Fail(fmt::format("unsupported digest algorithm: {}", digest.substr(0, 16)));
  }
  d.ctx_.reset(EVP_MD_CTX_new());
  if (!d.ctx_ || EVP_DigestInit_ex(d.ctx_.get(), md, nullptr) != 1)
    return Fail("cannot initialise digest");
  return d;
}

void Digester::Update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

// Finalises the context, so neither Update nor a second Finish may follow.
std::string Digester::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), out, &len);
  return algorithm_ + ":" + HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string Sha256Digest(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return "sha256:" + HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

Error DigestMismatch(std::string_view what, std::string_view expected, std::string_view actual) {
  return Error(fmt::format("{} digest mismatch: expected {}, got {}", what, expected, actual))
      .WithTag(kDigestMismatchTag);
}

// Compares the full strings, prefix included, so an expected value with malformed hex ends as a
// mismatch. An unsupported algorithm fails earlier, without the mismatch tag.
Result<void> VerifyDigest(std::string_view data, std::string_view expected, std::string_view what) {
  auto d = Digester::ForDigest(expected);
  if (!d) return Fail(d.error());
  d->Update(data);
  std::string actual = d->Finish();
  if (actual != expected) return Fail(DigestMismatch(what, expected, actual));
  return {};
}

}  // namespace tamri::registry_client
