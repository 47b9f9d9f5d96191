// The `artifact_manifest` table and its statements.
#include "services/manifest_list/manifest_list_store.h"

#include <fmt/format.h>

namespace tamri::manifest_list {
namespace {

// Builds and runs the SQL for `artifact_manifest` and turns result rows into ManifestListDAO
// values. Full-row reads share one column list, which FromRow decodes by position, so the two must
// change together. Lists by one column go through ListWhere and single-row lookups through
// FirstWhere, while the filtered page query assembles its own condition. The caller supplies the
// executor, and database errors go back to it through Result.
constexpr const char* kColumns =
    "id, build_id, sha256, COALESCE(task_uuid, ''), COALESCE(tags, ''), "
    "COALESCE(image_project_repo, ''), created_at, COALESCE(parent_sha256, '')";

// The id breaks ties between equal created_at values, so LIMIT/OFFSET pages over unchanged data
// neither repeat nor skip such rows.
constexpr const char* kNewestFirst = "ORDER BY created_at DESC, id DESC";

// Positions follow kColumns: 0 is id, 7 is parent_sha256. COALESCE there turns NULL text into '',
// so callers cannot tell a NULL from an empty value.
ManifestListDAO FromRow(const db::Rows& r, int i) {
  ManifestListDAO row;
  row.ID = r.Int(i, 0);
  row.BuildID = r.Int(i, 1);
  row.Sha256 = r.Str(i, 2);
  row.TaskUUID = r.Str(i, 3);
  row.Tags = r.Str(i, 4);
  row.ImageProjectRepo = r.Str(i, 5);
  row.CreatedAt = r.Time(i, 6);
  row.ParentSha256 = r.Str(i, 7);
  return row;
}

std::vector<ManifestListDAO> AllRows(const db::Rows& r) {
  std::vector<ManifestListDAO> out;
  out.reserve(r.size());
  for (int i = 0; i < r.size(); ++i) out.push_back(FromRow(r, i));
  return out;
}

// `condition` is a bare column name pasted into the SQL, so it must be a constant from this code;
// only `value` is bound, as $1. No match gives an empty list, not an error.
Result<std::vector<ManifestListDAO>> ListWhere(db::Executor& d, std::string_view condition,
                                               const db::Param& value) {
  auto r = d.Exec(fmt::format("SELECT {} FROM artifact_manifest WHERE {} = $1 {}", kColumns,
                              condition, kNewestFirst),
                  {value});
  if (!r) return Fail(r.error());
  return AllRows(*r);
}

// Unlike in ListWhere, no match is an error here, passed on from QueryRow; that is why row 0 can
// be read without a size check.
Result<ManifestListDAO> FirstWhere(db::Executor& d, std::string_view condition,
                                   const std::string& value) {
  auto r = d.QueryRow(fmt::format("SELECT {} FROM artifact_manifest WHERE {} = $1 ORDER BY id "
                                  "LIMIT 1",
                                  kColumns, condition),
                      {value});
  if (!r) return Fail(r.error());
  return FromRow(*r, 0);
}

}  // namespace

// The build_id index also carries created_at to suit StoreListByBuildID, which filters on the one
// and sorts by the other.
db::TableSpec ManifestListTable() {
  return {"artifact_manifest",
          {{"id", "serial", "PRIMARY KEY"},
           {"build_id", "integer", "NOT NULL", "关联构建ID"},
           {"sha256", "varchar(128)", "NOT NULL", "manifest的sha256值"},
           {"task_uuid", "varchar(64)", "", "关联任务ID"},
           {"tags", "text", "", "逗号分隔的tag列表"},
           {"image_project_repo", "text", "", "镜像仓库的名称/地址"},
           {"created_at", "timestamptz", "NOT NULL DEFAULT CURRENT_TIMESTAMP",
            "创建时间，默认值为当前时间"},
           {"parent_sha256", "varchar(64)", "", "上游直接依赖镜像的SHA256"}},
          {},
          {{"idx_artifact_manifest_sha256", {"sha256"}, true},
           {"idx_artifact_manifest_task_uuid", {"task_uuid"}},
           {"idx_artifact_manifest_build_id", {"build_id", "created_at"}},
           {"idx_artifact_manifest_image_project_repo", {"image_project_repo"}},
           {"idx_artifact_manifest_parent_sha256", {"parent_sha256"}}}};
}

Result<void> StoreInsertManifestList(db::Executor& d, ManifestListDAO& row) {
  db::Param created;  // NULL: the database clock
  // A default TimePoint counts as unset: `created` stays NULL, to_timestamp gives NULL, and
  // COALESCE falls through to now().
  if (row.CreatedAt != TimePoint{}) created = EpochSeconds(row.CreatedAt);
  auto r = d.Exec(
      "INSERT INTO artifact_manifest (build_id, sha256, task_uuid, tags, image_project_repo, "
      "created_at, parent_sha256) VALUES ($1, $2, $3, $4, $5, "
      "COALESCE(to_timestamp($6::float8), now()), $7) RETURNING id, created_at",
      {row.BuildID, row.Sha256, row.TaskUUID, row.Tags, row.ImageProjectRepo, created,
       row.ParentSha256});
  if (!r) return Fail(r.error());
  // Read in the order of the RETURNING list; created_at has to come back because the database may
  // have chosen it.
  row.ID = r->Int(0, 0);
  row.CreatedAt = r->Time(0, 1);
  return {};
}

// An unknown id is not reported: the UPDATE changes no row and still succeeds.
Result<void> StoreUpdateTagsByID(db::Executor& d, int64_t id, const std::string& tags) {
  auto r = d.Exec("UPDATE artifact_manifest SET tags = $2 WHERE id = $1", {id, tags});
  if (!r) return Fail(r.error());
  return {};
}

Result<int64_t> StoreUpdateTagsBySHA256(db::Executor& d, const std::string& sha256,
                                        const std::string& tags) {
  auto r = d.Exec("UPDATE artifact_manifest SET tags = $2 WHERE sha256 = $1", {sha256, tags});
  if (!r) return Fail(r.error());
  // 0 tells the caller that no row has this digest.
  return r->affected();
}

Result<std::vector<ManifestListDAO>> StoreListByImageProjectRepo(db::Executor& d,
                                                                 const std::string& repo) {
  return ListWhere(d, "image_project_repo", repo);
}

Result<std::vector<ManifestListDAO>> StoreListByBuildID(db::Executor& d, int64_t build_id) {
  return ListWhere(d, "build_id", build_id);
}

Result<std::vector<ManifestListDAO>> StoreListByParent(db::Executor& d,
                                                       const std::string& parent_sha256) {
  return ListWhere(d, "parent_sha256", parent_sha256);
}

Result<Page<ManifestListDAO>> StoreQueryManifestList(db::Executor& d,
                                                     const ManifestListFilter& filter, int64_t page,
                                                     int64_t page_size) {
  // Starting from TRUE lets each filter append " AND ..." without knowing whether it is the first.
  std::string where = "TRUE";
  db::Params params;
  if (filter.BuildID) {
    // The value is pushed before its placeholder is written, so params.size() is its 1-based
    // number. With only ImageProjectRepo and End given, they become $1 and $2.
    params.push_back(*filter.BuildID);
    where += fmt::format(" AND build_id = ${}", params.size());
  }
  if (filter.ImageProjectRepo) {
    params.push_back("%" + *filter.ImageProjectRepo + "%");
    where += fmt::format(" AND image_project_repo LIKE ${}", params.size());
  }
  if (filter.Start) {
    params.push_back(EpochSeconds(*filter.Start));
    where += fmt::format(" AND created_at >= to_timestamp(${}::float8)", params.size());
  }
  if (filter.End) {
    params.push_back(EpochSeconds(*filter.End));
    where += fmt::format(" AND created_at <= to_timestamp(${}::float8)", params.size());
  }
  // Runs before the paging values are added, because the bound parameters must match the
  // placeholders of this statement.
  auto n = d.Exec(fmt::format("SELECT count(*) FROM artifact_manifest WHERE {}", where), params);
  if (!n) return Fail(n.error());
  Page<ManifestListDAO> out;
  out.total = n->Int(0, 0);
  params.push_back(page_size);
  // Pages count from 1: page 3 of size 20 skips 40 rows. Page 0 would give a negative OFFSET,
  // which PostgreSQL rejects.
  params.push_back(page_size * (page - 1));
  // The last two parameters are the paging values: after two filters, LIMIT is $3 and OFFSET is
  // $4.
  auto r = d.Exec(fmt::format("SELECT {} FROM artifact_manifest WHERE {} {} LIMIT ${} OFFSET ${}",
                              kColumns, where, kNewestFirst, params.size() - 1, params.size()),
                  params);
  if (!r) return Fail(r.error());
  out.items = AllRows(*r);
  return out;
}

Result<ManifestListDAO> StoreGetBySHA256(db::Executor& d, const std::string& sha256) {
  return FirstWhere(d, "sha256", sha256);
}

Result<ManifestListDAO> StoreGetByTaskUUID(db::Executor& d, const std::string& task_uuid) {
  return FirstWhere(d, "task_uuid", task_uuid);
}

// Deleting a digest that has no row also succeeds, so the call can be repeated.
Result<void> StoreDeleteBySHA256(db::Executor& d, const std::string& sha256) {
  auto r = d.Exec("DELETE FROM artifact_manifest WHERE sha256 = $1", {sha256});
  if (!r) return Fail(r.error());
  return {};
}

Result<void> StoreDeleteManifestListsByTask(db::Executor& d, const std::string& task_uuid) {
  auto r = d.Exec("DELETE FROM artifact_manifest WHERE task_uuid = $1", {task_uuid});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace tamri::manifest_list
