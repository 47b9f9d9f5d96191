// Data templates: the `Template` record, import of a template file, the lookups other slices
// call, and the service that imports the configured file at first start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/page.h"
#include "core/service.h"
#include "services/template/template_file.h"

namespace tamri::data_template {

// A stored template; Content is filled only by GetTemplateByUUID.
struct Template {
  std::string UUID;
  std::string Name;
  std::string Version;
  int64_t BuildType = 0;
  std::string Content;
};

using TemplatePage = Page<Template>;

// Settings keys of the imported set.
inline constexpr const char* kTemplateVersionKey = "TemplateVersion";
inline constexpr const char* kTemplateSchemaVersionKey = "TemplateSchemaVersion";

// Largest template file accepted by upload and at start (server.maxTemplateUploadBytes).
size_t MaxTemplateFileBytes();

// Parses the file and makes the stored set equal to it in one transaction; nothing is written
// when parsing fails. Then records the file's version (and schema version when it changed).
Result<void> ImportTemplate(std::string_view bytes);

// "template <uuid> not found" for any lookup failure.
Result<Template> GetTemplateByUUID(const std::string& uuid);
Result<TemplatePage> GetTemplateList(int64_t page, int64_t page_size, int64_t build_type,
                                     const std::string& name);
// "获取平台内置数据版本失败" when not set (no import yet) or unreadable.
Result<std::string> GetTemplateVersion();
// "获取平台内置数据模版版本失败" when not set or unreadable.
Result<std::string> GetTemplateSchemaVersion();

// The first-start import: when no import has happened yet, reads the file at `path` and imports
// it. Returns whether it imported. Errors read "读取模板文件失败: ..." or "导入模板文件失败: ...".
Result<bool> ImportTemplateFileIfEmpty(const std::string& path);

class TemplateService : public Service {
 public:
  TemplateService() : Service(NewLogger("template"), "template service") {}
  std::string Name() const override { return "TemplateService"; }
  Result<void> Init() override;
  // Imports the configured template file when the database has none; a failure ends the process.
  Result<void> Launch() override;
};

}  // namespace tamri::data_template
