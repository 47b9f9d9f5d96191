// HTTP handlers of /signature.
#include "services/imagesign/imagesign_handlers.h"

#include "core/config.h"
#include "http/envelope.h"
#include "http/multipart.h"
#include "services/audit/audit_service.h"
#include "services/auth/claims.h"
#include "services/imagesign/imagesign_service.h"

namespace tamri::imagesign::api {

using namespace tamri::http;

// Turns an uploaded signing key into a stored one and reports whether a key is present. An upload
// passes a size check, goes to the signing operations, and is then recorded in the audit log under
// the caller's name. The status request only wraps the stored flag in the response envelope.
size_t MaxSignatureBytes() {
  const Config& cfg = GetConfig();
  if (cfg.Http && cfg.Http->MaxSignatureUploadBytes > 0)
    return static_cast<size_t>(cfg.Http->MaxSignatureUploadBytes);
  return 1 << 20;
}

Response UploadSignature(Request& req) {
  auto file = FormFile(req, "file");
  if (!file) return ResponseError(file.error());
  // The comparison is strict, so a file of exactly the limit is still accepted.
  if (file->data.size() > MaxSignatureBytes())
    return ResponseError(kInvalid,
                         fmt::format("签名文件过大，最大允许 {} 字节", MaxSignatureBytes()));
  if (auto r = imagesign::UploadSignature(file->data); !r)
    return ResponseError(kInternal, r.error());
  // The claims are read after the key is stored, so a failure here answers an error while the new
  // key stays in place.
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  (void)audit::AddAuditLog(
      claims->UUID, audit::GlobalBuildChange,
      "用户 " + claims->Name + " 更新镜像签名文件，上传文件名：" + file->filename);
  return Ok();
}

Response GetSignatureStatus(Request&) {
  auto status = imagesign::GetSignatureStatus();
  if (!status) return ResponseError(kInternal, status.error());
  return Ok(*status);
}

}  // namespace tamri::imagesign::api
