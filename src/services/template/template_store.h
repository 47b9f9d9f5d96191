// The `template` table: its spec and its SQL, and nothing else.
#pragma once

#include <string>
#include <vector>

#include "core/page.h"
#include "db/db.h"
#include "db/misc.h"

namespace tamri::data_template {

// A row of the `template` table (no key: uuid identifies a template by convention).
struct TemplateDAO {
  std::string UUID;
  std::string Name;
  int64_t Type = 0;
  std::string Version;
  std::string Content;
};


// What one import changed.
struct BulkUpdateStats {
  size_t inserted = 0;
  size_t updated = 0;
  size_t deleted = 0;
};

db::TableSpec TemplateTable();

// A missing row: the "record not found" error.
Result<TemplateDAO> StoreGetTemplate(db::Executor& d, const std::string& uuid);
// Type 0 and an empty name do not filter; rows are paged only when page and size are positive.
// Rows come without Content.
Result<Page<TemplateDAO>> GetTemplateWithFilter(db::Executor& d, int64_t page, int64_t size,
                                           int64_t type, const std::string& name);
// Makes the table hold exactly `templates` in one transaction: rows whose name, type, version or
// content differ are updated, new UUIDs inserted, UUIDs not in the list deleted; identical rows
// are not written. A UUID repeated in the list keeps its last entry. Concurrent imports are
// serialised. `records` (the version keys of the `misc` table) are written in the same
// transaction, so the rows and the version they came with are stored together or not at all.
Result<BulkUpdateStats> BulkTemplateUpdate(db::Database& d,
                                           const std::vector<TemplateDAO>& templates,
                                           std::vector<MiscDao> records = {});

}  // namespace tamri::data_template
