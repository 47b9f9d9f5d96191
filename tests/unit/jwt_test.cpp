#include "services/auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/strings.h"

namespace tamri::auth {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A token over the payload text as given, signed with the key.
std::string Signed(const std::string& payload) {
  std::string signing =
      Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64UrlEncode(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  return signing + "." + Base64UrlEncode(std::string_view(reinterpret_cast<char*>(mac), len));
}

TEST(Jwt, RoundTripAndRefusals) {
  UserClaims c{.UUID = "u-1", .UserName = "admin", .IsAdmin = true, .ExpiresAt = 2000};
  std::string token = SignToken(c, kKey);
  auto back = ParseToken(token, kKey, true, 1000);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->UUID, "u-1");
  EXPECT_TRUE(back->IsAdmin);
  EXPECT_EQ(back->ExpiresAt, 2000);
  EXPECT_EQ(ParseToken(token, kKey, true, 2000).error().message(),
            "token has invalid claims: token is expired");
  EXPECT_EQ(ParseToken(token, std::string(64, 'f'), true, 1000).error().message(),
            "token signature is invalid: signature is invalid");
}

// Time claims are numbers of seconds; one that no 64-bit integer holds makes the claims
// malformed instead of overflowing the conversion (found by fuzzing).
TEST(Jwt, TimeClaimsOutOfRange) {
  for (const char* value : {"1e300", "-1e300", "18446744073709551615", "9.3e18"}) {
    for (const char* claim : {"exp", "nbf", "iat"}) {
      std::string payload = fmt::format(R"({{"uuid":"u","{}":{}}})", claim, value);
      auto r = ParseToken(Signed(payload), kKey, false, 0);
      ASSERT_FALSE(r) << payload;
      EXPECT_EQ(r.error().message(), "token is malformed: could not JSON decode claim");
    }
  }
  auto fraction = ParseToken(Signed(R"({"uuid":"u","exp":1800000000.5,"iat":-5})"), kKey, false, 0);
  ASSERT_TRUE(fraction) << fraction.error().message();
  EXPECT_EQ(fraction->ExpiresAt, 1800000000);
  EXPECT_EQ(fraction->IssuedAt, -5);
}

}  // namespace
}  // namespace tamri::auth
