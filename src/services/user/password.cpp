// bcrypt through libxcrypt.
#include "services/user/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace tamri::user {

// Both functions rest on crypt_r, whose output string carries the prefix, cost and salt in front
// of the digest. HashPassword therefore draws a fresh random salt for each call, and CheckPassword
// passes the stored hash back as the setting and compares the result with it. crypt_r reports
// failure by null or a string starting with '*', so both test for that.
Result<std::string> HashPassword(const std::string& password) {
  if (password.size() > 72) return Fail("bcrypt: password length exceeds 72 bytes");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt))
    return Fail("bcrypt: cannot generate salt");
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* h = crypt_r(password.c_str(), salt, data.get());
  if (!h || h[0] == '*') return Fail("bcrypt: hashing failed");
  return std::string(h);
}

bool CheckPassword(const std::string& hash, const std::string& password) {
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$")))
    return false;
  // c_str() ends at the first NUL, so "abc\0x" would otherwise be checked as "abc".
  if (password.size() > 72 || password.find('\0') != std::string::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* h = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (!h || h[0] == '*') return false;
  size_t n = std::strlen(h);
  return n == hash.size() && CRYPTO_memcmp(h, hash.data(), n) == 0;
}

}  // namespace tamri::user
