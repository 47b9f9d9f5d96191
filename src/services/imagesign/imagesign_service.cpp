// The image-signing operations and the service lifecycle.
#include "services/imagesign/imagesign_service.h"

#include <atomic>

#include "core/config.h"
#include "core/log.h"
#include "db/db.h"
#include "db/misc.h"
#include "platform/platform.h"

namespace tamri::imagesign {
namespace {

// Keeps the signing key in the platform's secret store and a boolean marker in the database that
// says a key was uploaded. One configured name ties the two together, so status is looked up under
// the name in force at that moment. Init must install the store before an upload can succeed,
// while the status check needs only the database.
const Log& L() {
  static const Log log = NewLogger("imagesign");
  return log;
}

// The secret store the registered service was constructed with (installed by its Init).
std::atomic<Platform*> g_secrets{nullptr};

Result<void> storeSignatureToSecret(std::string_view content) {
  Platform* store = g_secrets.load();
  if (!store) return Fail("平台未初始化");
  const std::string name = SignKeyName();
  SecretData data{{name, std::string(content)}};
  // Existence decides between update and create, so a repeated upload replaces the key under the
  // same name.
  auto exists = store->Exists(name);
  if (!exists) {
    L().Errorf("检查签名文件Secret失败: {}", exists.error());
    return Fail("检查签名文件Secret失败");
  }
  if (*exists) {
    if (auto r = store->Update(name, data); !r) return Fail("更新签名文件Secret失败");
  } else if (auto r = store->Create(name, data, "Opaque"); !r) {
    return Fail("创建签名文件Secret失败");
  }
  db::Database* d = db::DB();
  if (!d) {
    L().Error("更新签名文件上传状态失败: 数据库连接未初始化");
    return Fail("更新签名文件上传状态失败");
  }
  // The marker is set last, so it is not raised by an upload whose secret write failed. If this
  // write fails, the secret remains and a retry takes the update branch.
  if (auto r = SetMiscBool(*d, name, true); !r) {
    L().Errorf("更新签名文件上传状态失败: {}", r.error());
    return Fail("更新签名文件上传状态失败");
  }
  return {};
}

}  // namespace

std::string SignKeyName() {
  const Config& cfg = GetConfig();
  if (cfg.Jenkins && !cfg.Jenkins->CosignKeyName.empty()) return cfg.Jenkins->CosignKeyName;
  return "image-sign-key";
}

Result<void> UploadSignature(std::string_view content) {
  if (auto r = storeSignatureToSecret(content); !r) {
    L().Errorf("存储签名文件到K8s Secret失败: {}", r.error());
    return Fail(Wrapf(r.error(), "存储签名文件到K8s Secret失败: {}", r.error()));
  }
  L().Debug("签名文件存储成功");
  return {};
}

Result<bool> GetSignatureStatus() {
  db::Database* d = db::DB();
  if (!d) {
    L().Error("获取签名文件上传状态失败: 数据库连接未初始化");
    return Fail("获取签名文件上传状态失败: 数据库连接未初始化");
  }
  auto flag = GetMiscBool(*d, SignKeyName());
  if (!flag) {
    // No row means no upload under this name yet, which is an answer and not a failure.
    if (flag.error().Is(ErrorKind::NotFound)) return false;
    L().Errorf("获取签名文件上传状态失败: {}", flag.error());
    return Fail(Wrapf(flag.error(), "获取签名文件上传状态失败: {}", flag.error()));
  }
  return *flag;
}

Result<bool> SigningAvailable() {
  if (GetPlatformType() == "cloud") return GetSignatureStatus();
  const Config& cfg = GetConfig();
  // A configuration without a Jenkins section counts as signing switched off.
  return cfg.Jenkins && cfg.Jenkins->CosignEnabled;
}

Result<void> ImageSignService::Init() {
  L().Info("initializing imagesign service");
  g_secrets.store(secrets_);
  return {};
}

}  // namespace tamri::imagesign
