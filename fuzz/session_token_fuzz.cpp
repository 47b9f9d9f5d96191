// Session tokens come from the session cookie and the Authorization header. Inputs whose first
// byte is even are tokens as they stand. A token not signed with the key stops at the signature
// check, so inputs whose first byte is odd are "header JSON\npayload JSON": the target encodes
// and signs them with the key, and the claim decoding behind the check is reached too.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include "core/strings.h"
#include "services/auth/jwt.h"

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int64_t kNow = 1700000000;

std::string SignedToken(std::string_view header, std::string_view payload) {
  std::string signing = tamri::Base64UrlEncode(header) + "." + tamri::Base64UrlEncode(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  return signing + "." +
         tamri::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string token;
  if ((data[0] & 1) != 0) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) return 0;
    token = SignedToken(in.substr(0, nl), in.substr(nl + 1));
  } else {
    token = std::string(in);
  }
  (void)tamri::auth::ParseToken(token, kKey, true, kNow);
  (void)tamri::auth::ParseToken(token, kKey, false, kNow);
  return 0;
}
