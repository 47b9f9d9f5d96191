// Session tokens come from the session cookie and the Authorization header. A token that is
// not signed with the key stops at the signature check, so when the first input byte is odd
// the rest is taken as "header.payload" and signed with the key first: the claim decoding
// behind the check is reached too.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include "core/strings.h"
#include "services/auth/jwt.h"

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int64_t kNow = 1700000000;

std::string Sign(std::string_view signing) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  return tamri::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string token(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0) token += "." + Sign(token);
  (void)tamri::auth::ParseToken(token, kKey, true, kNow);
  (void)tamri::auth::ParseToken(token, kKey, false, kNow);
  return 0;
}
