// Sealing and opening the token column with the configured key.
#include "services/webhook/webhook_token.h"

#include <optional>

#include "core/config.h"
#include "core/secretbox.h"

namespace tamri::webhook {
namespace {

// Three outcomes: an error for a malformed key, an empty optional when no key is configured,
// otherwise a box made from the current configuration on each call.
Result<std::optional<SecretBox>> Box() {
  const Config& cfg = GetConfig();
  if (!cfg.Http || cfg.Http->EncryptionKey.empty()) return std::optional<SecretBox>();
  auto box = SecretBox::FromHex(cfg.Http->EncryptionKey);
  if (!box) return Fail("server.encryptionKey必须是64个十六进制字符");
  return std::optional<SecretBox>(std::move(*box));
}

}  // namespace

Result<bool> TokensSealed() {
  auto box = Box();
  if (!box) return Fail(box.error());
  return box->has_value();
}

Result<std::string> SealToken(std::string_view token) {
  // Handled before the key is read, so an endpoint without a token can be saved even when the key
  // is malformed.
  if (token.empty()) return std::string();
  auto box = Box();
  if (!box) return Fail(box.error());
  if (!*box) return std::string(token);
  auto sealed = (*box)->Seal(token);
  if (!sealed) return Fail(Wrapf(sealed.error(), "推送配置令牌加密失败: {}", sealed.error()));
  return sealed;
}

Result<std::string> OpenToken(std::string_view stored) {
  // Values stored unsealed need no key, so rows saved before one was configured stay readable.
  if (!SecretBox::IsSealed(stored)) return std::string(stored);
  auto box = Box();
  if (!box) return Fail(box.error());
  // Returning the sealed text instead would let it pass for the signing key.
  if (!*box) return Fail("推送配置令牌已加密保存，但未配置 server.encryptionKey");
  auto plain = (*box)->Open(stored);
  if (!plain) return Fail(Wrapf(plain.error(), "推送配置令牌解密失败: {}", plain.error()));
  return plain;
}

}  // namespace tamri::webhook
