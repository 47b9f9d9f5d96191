// The `audit_logs` table: its spec and its SQL, and nothing else.
#pragma once

#include <cstdint>
#include <string>

#include "core/page.h"
#include "core/timefmt.h"
#include "db/db.h"
#include "services/audit/audit_service.h"

namespace tamri::audit {

// A row of `audit_logs`.
struct AuditLogDao {
  int64_t ID = 0;
  std::string UserID;
  int64_t Operation = 0;
  std::string Detail;
  TimePoint CreatedAt;
};

// An entry of the audit list with the name of its user ("未知用户" when no user has the UUID).
struct AuditLogEntry {
  AuditLogDao Row;
  std::string UserName;
};

db::TableSpec AuditLogTable();

// Inserts the entry; created_at is the database clock.
Result<void> StoreCreateAuditLog(db::Executor& d, const AuditLogDao& row);
// The entries matching the filter, newest first; no second query when none match.
Result<Page<AuditLogEntry>> StoreListAuditLogs(db::Executor& d, const AuditFilter& filter,
                                               int64_t page, int64_t page_size);
// A missing entry: the "record not found" error.
Result<AuditLogDao> StoreGetAuditLog(db::Executor& d, int64_t id);
Result<void> StoreDeleteAuditLog(db::Executor& d, int64_t id);

}  // namespace tamri::audit
