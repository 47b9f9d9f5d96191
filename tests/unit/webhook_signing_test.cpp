// Pure parts of the webhooks: the signature, the URL rule of the create request and which URLs
// deliveries may go to.
#include <gtest/gtest.h>

#include "services/webhook/webhook_delivery.h"
#include "services/webhook/webhook_handlers.h"

namespace tamri::webhook {
namespace {

TEST(WebhookSignatureTest, HmacSha256Vectors) {
  // RFC 4231 test case 2, and the HMAC of nothing with an empty key.
  EXPECT_EQ(Signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Signature("", ""),
            "sha256=b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // Token bytes are used as they are, including bytes that are not text.
  EXPECT_NE(Signature(std::string("a\0b", 3), "x"), Signature("a", "x"));
}

TEST(WebhookUrlTest, CreateRuleAndDeliverableSchemes) {
  struct Case {
    const char* url;
    bool valid;
    bool deliverable;
  } cases[] = {
      {"https://hooks.example.com/a?b=c", true, true},
      {"HTTP://EXAMPLE.COM", true, true},
      {"http://user:pw@10.0.0.1:8080", true, true},
      {"file:///etc/passwd", true, false},
      {"ftp://files.example.com", true, false},
      {"mailto:ops@example.com", true, false},
      {"gopher://x", true, false},
      {"http://", false, false},
      {"http:///path", false, false},
      {"https://exa mple.com", false, false},
      {"no-scheme.example.com", false, false},
      {"://x", false, false},
      {"1http://x", false, false},
      {"http://x\n", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::IsURL(c.url), c.valid) << c.url;
    if (c.valid) EXPECT_EQ(DeliverableURL(c.url), c.deliverable) << c.url;
  }
}

}  // namespace
}  // namespace tamri::webhook
