#include "services/audit/audit_service.h"

#include "core/log.h"
#include "db/db.h"
#include "services/audit/audit_store.h"

namespace tamri::audit {
namespace {

const Log& L() {
  static const Log log = NewLogger("audit");
  return log;
}

constexpr const char* kZeroUUID = "00000000-0000-0000-0000-000000000000";

const std::vector<std::pair<int, const char*>>& Table() {
  static const std::vector<std::pair<int, const char*>> t = {
      {PlatformConfigChange, "平台配置变更"}, {GlobalBuildChange, "全局构建变更"},
      {UserInfoChange, "用户信息变更"},       {UserAccess, "用户访问记录"},
      {ImageBuildChange, "镜像构建变更"},     {TaskStatusChange, "任务状态变更"},
      {ArtifactManagement, "制品管理记录"},   {RoleInfoChange, "角色信息变更"},
  };
  return t;
}

}  // namespace

std::string OperationText(int64_t op) {
  for (const auto& [n, text] : Table())
    if (n == op) return text;
  return "";
}

bool IsValidOperation(int64_t op) { return !OperationText(op).empty(); }

std::vector<std::pair<std::string, int>> Operations() {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& [n, text] : Table()) out.emplace_back(text, n);
  return out;
}

Result<void> AddAuditLog(const std::string& user_uuid, int op, const std::string& detail) {
  if (detail.empty()) return Fail("操作详情不能为空");
  if (detail.size() > 1024) {
    L().Debugf("操作详情过长: {}", detail);
    return Fail("操作详情过长");
  }
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  auto r = d->Exec(
      "INSERT INTO audit_logs (user_id, operation, detail, created_at) VALUES ($1, $2, $3, now())",
      {user_uuid.empty() ? std::string(kZeroUUID) : user_uuid, op, detail});
  if (!r) {
    L().Errorf("添加审计日志失败: {}", r.error());
    return Fail(r.error());
  }
  return {};
}

Result<AuditPage> QueryAuditLog(const AuditFilter& f, int64_t page, int64_t page_size) {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  std::string where = " WHERE 1=1";
  db::Params params;
  if (!f.UserID.empty()) {
    params.push_back(f.UserID);
    where += fmt::format(" AND a.user_id = ${}", params.size());
  }
  if (f.Operation != 0) {
    params.push_back(f.Operation);
    where += fmt::format(" AND a.operation = ${}", params.size());
  }
  if (f.Start) {
    params.push_back(EpochSeconds(*f.Start));
    where += fmt::format(" AND a.created_at >= to_timestamp(${}::float8)", params.size());
  }
  if (f.End) {
    params.push_back(EpochSeconds(*f.End));
    where += fmt::format(" AND a.created_at <= to_timestamp(${}::float8)", params.size());
  }
  auto count = d->Exec("SELECT count(*) FROM audit_logs a" + where, params);
  if (!count) {
    L().Errorf("查询审计日志失败: {}", count.error());
    return Fail(count.error());
  }
  AuditPage out;
  out.total = count->Int(0, 0);
  if (out.total == 0) return out;
  db::Params page_params = params;
  page_params.push_back(page_size);
  page_params.push_back((page - 1) * page_size);
  auto rows = d->Exec(
      "SELECT a.id, COALESCE(u.name, '未知用户'), a.operation, a.created_at, a.detail "
      "FROM audit_logs a LEFT JOIN users u ON u.uuid = a.user_id" +
          where +
          fmt::format(" ORDER BY a.created_at DESC, a.id DESC LIMIT ${} OFFSET ${}",
                      page_params.size() - 1, page_params.size()),
      page_params);
  if (!rows) {
    L().Errorf("查询审计日志失败: {}", rows.error());
    return Fail(rows.error());
  }
  for (int i = 0; i < rows->size(); ++i) {
    out.items.push_back(AuditLog{rows->Int(i, 0), rows->Str(i, 1), FormatLocal(rows->Time(i, 3)),
                                 OperationText(rows->Int(i, 2)), rows->Str(i, 4)});
  }
  return out;
}

Result<void> DeleteAuditLog(int64_t id) {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  auto row = d->QueryRow("SELECT id FROM audit_logs WHERE id = $1", {id});
  if (!row) {
    L().Errorf("获取审计日志失败: {}", row.error());
    return Fail(Error("审计日志不存在", ErrorKind::NotFound));
  }
  auto r = d->Exec("DELETE FROM audit_logs WHERE id = $1", {id});
  if (!r) return Fail(r.error());
  return {};
}

Result<void> AuditService::Init() {
  L().Info("initializing audit service");
  if (!db::DB()) {
    L().Error("未初始化数据库连接");
    return Fail("未初始化数据库连接");
  }
  if (auto r = db::MigrateModels({AuditLogTable()}); !r) {
    L().Errorf("初始化审计模块数据库表失败: {}", r.error());
    return Fail(r.error());
  }
  return {};
}

}  // namespace tamri::audit
