// The data-template operations and the service lifecycle.
#include "services/template/template_service.h"

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "core/log.h"
#include "db/db.h"
#include "db/misc.h"
#include "services/template/template_store.h"

namespace tamri::data_template {
namespace {

// The logger is built on first use, so it does not depend on the order in which globals are
// initialised.
const Log& L() {
  static const Log log = NewLogger("template");
  return log;
}

// Reads one settings value. The caller's `failure` text leads the returned error, and the key and
// the cause go to the log. A key without a row counts as a failure, which
// ImportTemplateFileIfEmpty relies on.
Result<std::string> GetMisc(const char* key, const char* failure) {
  db::Database* d = db::DB();
  if (!d) {
    L().Errorf("get misc key: {} error: {}", key, "数据库连接未初始化");
    return Fail(failure);
  }
  MiscDao m{0, key, ""};
  if (auto r = m.Get(*d); !r) {
    L().Errorf("get misc key: {} error: {}", key, r.error());
    return Fail(Error::Wrap(failure, r.error()));
  }
  return m.Value;
}

// Does not log, unlike GetMisc; the caller has to report the returned error.
Result<void> SetMisc(const char* key, const std::string& value) {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  MiscDao m{0, key, value};
  return m.Set(*d);
}

Result<std::string> ReadTemplateFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as a result instead of throwing.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(fmt::format("open {}: {}", path, ec.message()));
  // Checked before the buffer is allocated, so an oversized file is never loaded into memory.
  if (size > MaxTemplateFileBytes())
    return Fail(
        fmt::format("模板文件过大: {} 字节，最大允许 {} 字节", size, MaxTemplateFileBytes()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: 无法读取", path));
  std::string data(static_cast<size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Catches a file that shrank after it was measured. Bytes appended in the meantime are not read.
  if (static_cast<uint64_t>(in.gcount()) != size)
    return Fail(fmt::format("read {}: 文件读取不完整", path));
  return data;
}

}  // namespace

size_t MaxTemplateFileBytes() {
  const Config& cfg = GetConfig();
  if (cfg.Http && cfg.Http->MaxTemplateUploadBytes > 0)
    return static_cast<size_t>(cfg.Http->MaxTemplateUploadBytes);
  // Used when the setting is absent, zero or negative: 64 << 20 is 67,108,864 bytes.
  return 64 << 20;
}

Result<void> ImportTemplate(std::string_view bytes) {
  auto file = ParseTemplateFile(bytes);
  if (!file) return Fail(file.error());
  // The stored schema version must be readable or the import stops here. TemplateService::Init
  // writes that key, so it has to run before the first import.
  auto stored_schema = GetTemplateSchemaVersion();
  if (!stored_schema) return Fail(stored_schema.error());
  const std::string schema = file->Header.GetSchemaVersion();
  // The parser accepts only kTemplateSchemaVersion and Init stores the same value, so the two
  // differ only if the key was rewritten after Init.
  const bool schema_changed = schema != *stored_schema;
  if (schema_changed) L().Warnf("模版版本号由 {} 更新为 {}", *stored_schema, schema);

  std::vector<TemplateDAO> rows;
  rows.reserve(file->Content.size());
  // Content is moved out to avoid copying large texts, so the parsed entries must not be used
  // after this loop; the header stays intact and is still needed below.
  for (auto& e : file->Content)
    rows.push_back(TemplateDAO{e.UUID, e.Name, e.Type, e.Version, std::move(e.Content)});
  // The version keys go in the import's transaction: a process stopped at any point leaves
  // the old rows with the old version or the new rows with the new one.
  std::vector<MiscDao> records{MiscDao{0, kTemplateVersionKey, file->Header.Version}};
  if (schema_changed) records.push_back(MiscDao{0, kTemplateSchemaVersionKey, schema});
  db::Database* d = db::DB();
  auto stats = d ? BulkTemplateUpdate(*d, rows, std::move(records))
                 : Result<BulkUpdateStats>(Fail("数据库连接未初始化"));
  if (!stats) {
    // The detailed cause goes to the log only; the caller gets a general message.
    L().Errorf("failed to update template: {}", stats.error());
    return Fail("内部错误，更新数据模版失败！");
  }
  L().Infof("数据模版导入完成: 版本 {}，新增 {}，更新 {}，删除 {}", file->Header.Version,
            stats->inserted, stats->updated, stats->deleted);
  return {};
}

Result<Template> GetTemplateByUUID(const std::string& uuid) {
  db::Database* d = db::DB();
  // A missing connection is turned into a failed row, so the single check below handles it
  // together with a failed query.
  auto row = d ? StoreGetTemplate(*d, uuid) : Result<TemplateDAO>(Fail("数据库连接未初始化"));
  if (!row) return Fail(fmt::format("template {} not found", uuid), ErrorKind::NotFound);
  return Template{row->UUID, row->Name, row->Version, row->Type, std::move(row->Content)};
}

Result<TemplatePage> GetTemplateList(int64_t page, int64_t page_size, int64_t build_type,
                                     const std::string& name) {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  auto rows = GetTemplateWithFilter(*d, page, page_size, build_type, name);
  if (!rows) return Fail(rows.error());
  TemplatePage out;
  // Counts all rows that match the filters, not just this page: 45 matches read as page 3 of 20
  // give a total of 45 and 5 items.
  out.total = rows->total;
  for (auto& r : rows->items) out.items.push_back(Template{r.UUID, r.Name, r.Version, r.Type, ""});
  return out;
}

Result<std::string> GetTemplateVersion() {
  return GetMisc(kTemplateVersionKey, "获取平台内置数据版本失败");
}

Result<std::string> GetTemplateSchemaVersion() {
  return GetMisc(kTemplateSchemaVersionKey, "获取平台内置数据模版版本失败");
}

Result<bool> ImportTemplateFileIfEmpty(const std::string& path) {
  // The version key is committed together with the rows, so its presence means a whole import was
  // stored, even one with no entries. A read error also leads to the import attempt, which then
  // depends on its own database calls.
  if (GetTemplateVersion()) {
    L().Info("数据库已有模板数据，跳过文件导入");
    return false;
  }
  L().Infof("数据库无模板数据，从文件导入: {}", path);
  auto data = ReadTemplateFile(path);
  if (!data) return Fail(Wrapf(data.error(), "读取模板文件失败: {}", data.error()));
  if (auto r = ImportTemplate(*data); !r)
    return Fail(Wrapf(r.error(), "导入模板文件失败: {}", r.error()));
  L().Info("模板文件导入成功");
  return true;
}

Result<void> TemplateService::Init() {
  L().Info("initializing template service");
  if (!db::DB()) {
    L().Error("数据库连接未初始化");
    return Fail("数据库连接未初始化");
  }
  // Both tables are set up before SetMisc runs, because it writes to the second one. A failure for
  // the template table ends Init.
  if (auto r = db::MigrateModels({TemplateTable()}); !r) {
    L().Errorf("初始化数据模版数据库表失败: {}", r.error());
    return Fail(r.error());
  }
  // A failure here is only logged; the SetMisc below uses this table and returns its own error.
  if (auto r = db::MigrateModels({MiscDao::Table()}); !r)
    L().Errorf("初始化杂项配置数据库表失败: {}", r.error());
  // Written on every start, not just the first. Without it the first import would fail when it
  // looks up the stored schema version.
  if (auto r = SetMisc(kTemplateSchemaVersionKey, kTemplateSchemaVersion); !r) {
    L().Errorf("set misc key: {} error: {}", kTemplateSchemaVersionKey, r.error());
    return Fail("内部错误，更新数据模版失败！");
  }
  return {};
}

Result<void> TemplateService::Launch() {
  L().Info("launching template service");
  const std::string path = GetConfig().TemplateFile;
  // With no file configured the service starts without templates and waits for an upload.
  if (path.empty()) return {};
  if (auto r = ImportTemplateFileIfEmpty(path); !r) L().Fatal(r.error().message());
  return {};
}

}  // namespace tamri::data_template
