// HTTP handlers of /templates.
#include "services/template/template_handlers.h"

#include "http/binding.h"
#include "http/envelope.h"
#include "http/multipart.h"
#include "services/audit/audit_service.h"
#include "services/auth/claims.h"
#include "services/template/template_service.h"

namespace tamri::data_template::api {

using namespace tamri::http;

Response GetTemplateVersion(Request&) {
  // Fails also when nothing has been imported yet, so that state is answered as an internal error
  // too.
  auto v = data_template::GetTemplateVersion();
  if (!v) return ResponseError(kInternal, v.error());
  Json j;
  j["version"] = *v;
  return Ok(j);
}

Response GetTemplateList(Request& req) {
  int64_t page = 0, page_size = 0, build_type = 0;
  std::string name;
  auto b = Binder::Query(req, "TemplateListRequest");
  b.Int("page", "Page", &page)
      .Int("page_size", "PageSize", &page_size)
      .Int("build_type", "BuildType", &build_type)
      .Str("name", "Name", &name);
  if (!b.ok()) return ResponseError(kInvalid, b.Error());
  // Zero means no filter by type and skips the check; a value such as 3 is refused before the
  // database is asked.
  if (build_type != 0 && !IsValid(build_type))
    return ResponseError(kInvalid, fmt::format("无效的构建类型: {}", build_type));
  auto list = data_template::GetTemplateList(page, page_size, build_type, name);
  if (!list) return ResponseError(kInternal, list.error());
  // Stays null when the page has no rows; the first push_back turns it into an array.
  Json items = nullptr;
  // Content is left out of the answer because the list lookup does not load it.
  for (const auto& t : list->items) {
    Json j;
    j["uuid"] = t.UUID;
    j["name"] = t.Name;
    j["version"] = t.Version;
    j["build_type"] = t.BuildType;
    items.push_back(std::move(j));
  }
  return OkList(items, list->total);
}

Response UploadTemplate(Request& req) {
  auto file = FormFile(req, "file");
  if (!file) return ResponseError(file.error());
  // The same limit applies to the file read at start-up. A file of exactly the limit is accepted.
  if (file->data.size() > MaxTemplateFileBytes())
    return ResponseError(kInvalid,
                         fmt::format("数据模版文件过大，最大允许 {} 字节", MaxTemplateFileBytes()));
  if (auto r = ImportTemplate(file->data); !r) return ResponseError(kInternal, r.error());
  // The claims serve only the audit entry, which is written after a successful import. Its result
  // is dropped on purpose, so a failed audit write does not turn a finished import into an error.
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  (void)audit::AddAuditLog(
      claims->UUID, audit::PlatformConfigChange,
      "用户 " + claims->Name + " 更新平台数据模版，上传文件名：" + file->filename);
  return Ok();
}

}  // namespace tamri::data_template::api
