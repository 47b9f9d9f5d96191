// The image-signing key: upload into the secret store, upload status, whether dispatch signs,
// and the service.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/service.h"
#include "platform/platform.h"

namespace tamri::imagesign {

// The configured signing-key name (jenkins.cosignKeyName), "image-sign-key" when empty. It names
// the secret, its one data entry and the settings row that marks an upload.
std::string SignKeyName();

// Stores the key file, byte for byte, in the secret store and marks the upload. Failures read
// "存储签名文件到K8s Secret失败: ..." (the wording predates the database store).
Result<void> UploadSignature(std::string_view content);

// True when a signing key has been uploaded under the current key name; no marker is false.
Result<bool> GetSignatureStatus();

// Whether built images are signed, as task dispatch decides it: on the "cloud" platform when a
// key was uploaded (GetSignatureStatus), elsewhere when jenkins.cosignEnabled is on. Dispatch
// passes SignKeyName() to the CI job only when this is true.
Result<bool> SigningAvailable();

class ImageSignService : public Service {
 public:
  // `secrets`: the store that keeps the signing key.
  explicit ImageSignService(Platform* secrets)
      : Service(NewLogger("imagesign"), "imagesign service"), secrets_(secrets) {}
  std::string Name() const override { return "ImageSignService"; }
  // Installs the secret store for the functions above.
  Result<void> Init() override;

 private:
  Platform* secrets_;
};

}  // namespace tamri::imagesign
