// The audit log: the operation numbers, AddAuditLog (called by every slice that changes
// something), the list and delete operations of its handlers, and the service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/page.h"
#include "core/service.h"
#include "core/timefmt.h"

namespace tamri::audit {

enum OperationType : int {
  PlatformConfigChange = 1,
  GlobalBuildChange = 2,
  UserInfoChange = 3,
  UserAccess = 4,
  ImageBuildChange = 5,
  TaskStatusChange = 6,
  ArtifactManagement = 7,
  RoleInfoChange = 8,
};

// The text shown for an operation number; empty outside the table.
std::string OperationText(int64_t op);
bool IsValidOperation(int64_t op);
// Text -> number for every operation.
std::vector<std::pair<std::string, int>> Operations();

// Records one entry. Empty or over-long details (more than 1024 bytes) are refused; an empty
// user becomes the all-zero UUID. Callers never act on the result.
Result<void> AddAuditLog(const std::string& user_uuid, int op, const std::string& detail);

// A row of the audit list as the API shows it.
struct AuditLog {
  int64_t ID = 0;
  std::string Name;
  std::string Time;
  std::string Operation;
  std::string Detail;
};

struct AuditFilter {
  std::string UserID;
  int64_t Operation = 0;
  std::optional<TimePoint> Start;
  std::optional<TimePoint> End;
};

using AuditPage = Page<AuditLog>;

Result<AuditPage> QueryAuditLog(const AuditFilter& filter, int64_t page, int64_t page_size);
// A missing entry: ErrorKind::NotFound.
Result<void> DeleteAuditLog(int64_t id);

class AuditService : public Service {
 public:
  AuditService() : Service(NewLogger("audit"), "audit service") {}
  std::string Name() const override { return "AuditService"; }
  Result<void> Init() override;
};

}  // namespace tamri::audit
