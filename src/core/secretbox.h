#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tamri {

// Authenticated encryption of short secrets kept in database columns: AES-256-GCM with a fresh
// 96-bit nonce per value. A sealed value is "enc:v1:" + base64(nonce || ciphertext || tag), so it
// stays printable text and can be told apart from values written before encryption was enabled.
class SecretBox {
 public:
  static constexpr std::string_view kPrefix = "enc:v1:";
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // The key as 64 hexadecimal characters.
  static Result<SecretBox> FromHex(std::string_view hex);
  // The box of the configured `server.encryptionKey`, or none when no key is configured.
  static Result<std::optional<SecretBox>> Configured();
  explicit SecretBox(const std::array<unsigned char, kKeySize>& key) : key_(key) {}
  ~SecretBox();
  SecretBox(const SecretBox&) = default;
  SecretBox& operator=(const SecretBox&) = default;

  Result<std::string> Seal(std::string_view plaintext) const;
  // A value without the prefix is returned unchanged (plaintext written before encryption).
  // A sealed value that is damaged or was sealed under another key is an error.
  Result<std::string> Open(std::string_view stored) const;

  static bool IsSealed(std::string_view stored) { return stored.starts_with(kPrefix); }

 private:
  std::array<unsigned char, kKeySize> key_{};
};

}  // namespace tamri
