// The `builds` table and its statements.
#include "services/build/build_store.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tamri::build {
namespace {

// Maps build records to and from the PostgreSQL `builds` table. Each operation runs one statement
// on the executor it is given, passes a database error on as a failure and turns the rows into
// structs. List-valued fields travel as JSON text, written by the ToJson overloads and read back
// by JsonList and CommandList, which tolerate malformed text. The count and the page read share
// one filter builder, so a total describes the same rows as its pages. Insert and delete also mark
// the shared count cache as changed.
constexpr const char* kColumns =
    "id, created_at, updated_at, COALESCE(creator_uuid, ''), build_type, build_name, "
    "COALESCE(build_desc, ''), COALESCE(architectures, ''), COALESCE(rpm_repo_id, ''), "
    "COALESCE(package_list, ''), COALESCE(package_list_ids, ''), COALESCE(image_project, ''), "
    "image_repo, image_tag, COALESCE(sync_latest, false), COALESCE(maintainer, ''), "
    "COALESCE(build_content, ''), COALESCE(enable_auto_delete, false), COALESCE(retain_count, 0), "
    "COALESCE(timezone, ''), COALESCE(charset, ''), COALESCE(with_rpm, false), "
    "COALESCE(template_id, ''), base_build_id, COALESCE(enable_auto_build, false), "
    "COALESCE(need_rebuild, false), COALESCE(dockerfile_commands, '')";

// Reads a JSON array of strings or integers and skips elements of the other kind, so ["a", 1, "b"]
// read as strings gives a and b. Text that is not a JSON array gives an empty list, so one bad
// column does not make the whole row unreadable.
template <typename T>
std::vector<T> JsonList(std::string_view text) {
  std::vector<T> out;
  // With exceptions switched off, a syntax error yields a discarded value, which is not an array
  // and so falls into the early return below.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    } else {
      if (v.is_number_integer()) out.push_back(v.get<T>());
    }
  }
  return out;
}

// Keeps the instructions in their stored order. An element that is not an object is dropped, while
// an object with a missing or non-string key is kept with that field empty: [{"cmd":"RUN"}, 5]
// gives one entry with Cmd RUN and no Content.
std::vector<DockerfileCommands> CommandList(std::string_view text) {
  std::vector<DockerfileCommands> out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (!v.is_object()) continue;
    DockerfileCommands c;
    if (v.contains("cmd") && v["cmd"].is_string()) c.Cmd = v["cmd"].get<std::string>();
    if (v.contains("content") && v["content"].is_string())
      c.Content = v["content"].get<std::string>();
    out.push_back(std::move(c));
  }
  return out;
}

template <typename T>
std::string ToJson(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list serialize as [] and not as null.
  nlohmann::json j = nlohmann::json::array();
  for (const auto& v : items) j.push_back(v);
  return j.dump();
}

// Overload resolution prefers this non-template version for instruction lists. The keys written
// here must stay the ones CommandList looks up, or stored instructions would read back empty.
std::string ToJson(const std::vector<DockerfileCommands>& items) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& c : items) j.push_back({{"cmd", c.Cmd}, {"content", c.Content}});
  return j.dump();
}

// Reads by position: indexes 0 to 26 follow the order of kColumns exactly. A column inserted in
// the middle of that list shifts each index after it, so both must change together.
BuildDAO FromRow(const db::Rows& r, int i) {
  BuildDAO b;
  b.ID = r.Int(i, 0);
  b.CreatedAt = r.Time(i, 1);
  b.UpdatedAt = r.Time(i, 2);
  b.CreatorUUID = r.Str(i, 3);
  b.BuildType = static_cast<int>(r.Int(i, 4));
  b.BuildName = r.Str(i, 5);
  b.BuildDesc = r.Str(i, 6);
  b.Architectures = JsonList<std::string>(r.Text(i, 7));
  b.RpmRepoID = JsonList<int64_t>(r.Text(i, 8));
  b.PackageList = JsonList<std::string>(r.Text(i, 9));
  b.PackageListIDs = JsonList<int64_t>(r.Text(i, 10));
  b.ImageProject = r.Str(i, 11);
  b.ImageRepo = r.Str(i, 12);
  b.ImageTag = r.Str(i, 13);
  b.SyncLatest = r.Bool(i, 14);
  b.Maintainer = r.Str(i, 15);
  b.BuildContent = r.Str(i, 16);
  b.EnableAutoDelete = r.Bool(i, 17);
  // A NULL retain_count arrives as 0 because of the COALESCE in kColumns; the struct's initial
  // value of 5 does not survive this assignment.
  b.RetainCount = static_cast<int>(r.Int(i, 18));
  b.Timezone = r.Str(i, 19);
  b.Charset = r.Str(i, 20);
  b.WithRpm = r.Bool(i, 21);
  b.TemplateID = r.Str(i, 22);
  b.BaseBuildID = r.Int(i, 23);
  b.EnableAutoBuild = r.Bool(i, 24);
  b.NeedRebuild = r.Bool(i, 25);
  b.DockerfileCommandList = CommandList(r.Text(i, 26));
  return b;
}

// The WHERE clause of the list filters; parameters are appended to `params`.
std::string Where(const BuildFilters& f, db::Params& params) {
  // The constant first term lets each filter append its own AND clause without checking whether it
  // is the first. With with_rpm set and build_type 2 the result is "true AND with_rpm = $1 AND
  // build_type = $2".
  std::string where = "true";
  if (f.with_rpm) {
    // The value is pushed before the clause is formatted, so the new size of the list is the
    // 1-based number of its placeholder.
    params.push_back(*f.with_rpm);
    where += fmt::format(" AND with_rpm = ${}", params.size());
  }
  if (f.build_name && !f.build_name->empty()) {
    params.push_back("%" + *f.build_name + "%");
    where += fmt::format(" AND build_name LIKE ${}", params.size());
  }
  if (f.build_type && *f.build_type > 0) {
    params.push_back(*f.build_type);
    where += fmt::format(" AND build_type = ${}", params.size());
  }
  return where;
}

}  // namespace

// The function-local static gives the whole process one cache, constructed on first use, which
// creation and deletion invalidate.
CountCache& BuildListCounts() {
  static CountCache cache;
  return cache;
}

// Two indexes carry rules: a build name is unique, and so is the combination of project,
// repository and tag. Their names show up in the database's violation text, so renaming one
// changes what callers see. The index on updated_at and id matches the sort order of the build
// list and can be scanned backwards for it.
db::TableSpec BuildsTable() {
  return {"builds",
          {{"id", "bigserial", "PRIMARY KEY"},
           {"created_at", "timestamptz", "NOT NULL DEFAULT CURRENT_TIMESTAMP",
            "创建时间，默认值为当前时间"},
           {"updated_at", "timestamptz", "NOT NULL DEFAULT CURRENT_TIMESTAMP",
            "更新时间，默认值为当前时间"},
           {"creator_uuid", "varchar(255)", "", "用户UUID"},
           {"build_type", "integer", "NOT NULL", "构建类型"},
           {"build_name", "varchar(255)", "NOT NULL", "构建的名称"},
           {"build_desc", "text", "", "构建的描述信息"},
           {"architectures", "varchar(255)", "", "目标架构"},
           {"rpm_repo_id", "text", "", "软件源仓库 ID 列表"},
           {"package_list", "text", "", "当前构建所选软件包的列表"},
           {"package_list_ids", "text", "", "当前构建所选软件包列表的ID"},
           {"image_project", "varchar(255)", "", "镜像推送项目"},
           {"image_repo", "varchar(255)", "NOT NULL", "镜像Repo"},
           {"image_tag", "varchar(255)", "NOT NULL", "镜像标签"},
           {"sync_latest", "boolean", "", "是否同步最新镜像"},
           {"maintainer", "varchar(255)", "", "镜像维护者信息"},
           {"build_content", "text", "", "镜像构建文件的内容"},
           {"enable_auto_delete", "boolean", "DEFAULT false", "是否启用循环删除镜像"},
           {"retain_count", "integer", "DEFAULT 5", "保留的历史制品数量"},
           {"timezone", "varchar(255)", "", "时区设置"},
           {"charset", "varchar(255)", "", "字符集设置"},
           {"with_rpm", "boolean", "", "是否带包管理器"},
           {"template_id", "varchar(36)", "", "数据模板UUID"},
           {"base_build_id", "integer", "NOT NULL", "基础镜像名称"},
           {"enable_auto_build", "boolean", "DEFAULT false", "是否支持应用镜像自动构建"},
           {"need_rebuild", "boolean", "DEFAULT false", "应用镜像需再次构建"},
           {"dockerfile_commands", "text", "", "Dockerfile命令列表"}},
          {},
          {{"idx_builds_build_name", {"build_name"}, true},
           {"idx_image_unique", {"image_project", "image_repo", "image_tag"}, true},
           {"idx_builds_template_id", {"template_id"}},
           {"idx_builds_base_build_id", {"base_build_id"}},
           {"idx_builds_updated_at_id", {"updated_at", "id"}}}};
}

Result<void> StoreCreateBuild(db::Executor& d, BuildDAO& row) {
  // The two times come from now(), so placeholders $1 to $24 start at creator_uuid and follow the
  // column list. A column named in an INSERT does not take its table default, hence the 5 repeated
  // here: a retain count of 0 becomes NULL and then 5, while 3 stays 3. Keep that number in step
  // with the default in BuildsTable.
  auto r = d.Exec(
      "INSERT INTO builds (created_at, updated_at, creator_uuid, build_type, build_name, "
      "build_desc, architectures, rpm_repo_id, package_list, package_list_ids, image_project, "
      "image_repo, image_tag, sync_latest, maintainer, build_content, enable_auto_delete, "
      "retain_count, timezone, charset, with_rpm, template_id, base_build_id, enable_auto_build, "
      "need_rebuild, dockerfile_commands) VALUES (now(), now(), $1, $2, $3, $4, $5, $6, $7, $8, "
      "$9, $10, $11, $12, $13, $14, $15, COALESCE(NULLIF($16::integer, 0), 5), $17, $18, $19, "
      "$20, $21, $22, $23, $24) RETURNING id, created_at, updated_at, retain_count",
      {row.CreatorUUID,
       row.BuildType,
       row.BuildName,
       row.BuildDesc,
       ToJson(row.Architectures),
       ToJson(row.RpmRepoID),
       ToJson(row.PackageList),
       ToJson(row.PackageListIDs),
       row.ImageProject,
       row.ImageRepo,
       row.ImageTag,
       row.SyncLatest,
       row.Maintainer,
       row.BuildContent,
       row.EnableAutoDelete,
       row.RetainCount,
       row.Timezone,
       row.Charset,
       row.WithRpm,
       row.TemplateID,
       row.BaseBuildID,
       row.EnableAutoBuild,
       row.NeedRebuild,
       ToJson(row.DockerfileCommandList)});
  if (!r) return Fail(r.error());
  // The caller's row is touched only after a successful insert. The retain count is read back as
  // well, since the statement may have replaced it.
  row.ID = r->Int(0, 0);
  row.CreatedAt = r->Time(0, 1);
  row.UpdatedAt = r->Time(0, 2);
  row.RetainCount = static_cast<int>(r->Int(0, 3));
  BuildListCounts().Changed();
  return {};
}

// Separates two outcomes: a failed query is an error, while an unknown id is a success holding
// nullopt.
Result<std::optional<BuildDAO>> StoreGetBuild(db::Executor& d, int64_t id) {
  auto r = d.Exec(fmt::format("SELECT {} FROM builds WHERE id = $1", kColumns), {id});
  if (!r) return Fail(r.error());
  if (r->empty()) return std::optional<BuildDAO>();
  return std::optional<BuildDAO>(FromRow(*r, 0));
}

Result<int64_t> StoreCountBuilds(db::Executor& d, const BuildFilters& f) {
  db::Params params;
  // Uses the same clause as the page read; a filter added to only one of them would make totals
  // and pages disagree.
  std::string where = Where(f, params);
  auto r = d.Exec("SELECT count(*) FROM builds WHERE " + where, params);
  if (!r) return Fail(r.error());
  return r->Int(0, 0);
}

// Pages count from 1: page 3 with 20 rows each gives LIMIT 20 OFFSET 40. Page 0 would give a
// negative offset, which PostgreSQL rejects. The id in the sort order settles ties between equal
// update times, so such rows keep a fixed order from page to page.
db::Statement StoreListBuildsStatement(const BuildFilters& f, int64_t page, int64_t page_size) {
  db::Statement st;
  std::string where = Where(f, st.params);
  st.params.push_back(page_size);
  st.params.push_back((page - 1) * page_size);
  // The limit and offset were pushed last, so their numbers depend on how many filters applied: $1
  // and $2 with none, $3 and $4 with two.
  st.sql = fmt::format(
      "SELECT id, COALESCE(creator_uuid, ''), build_type, build_name, COALESCE(architectures, ''), "
      "image_repo, image_tag FROM builds WHERE {} ORDER BY updated_at DESC, id DESC "
      "LIMIT ${} OFFSET ${}",
      where, st.params.size() - 1, st.params.size());
  return st;
}

Result<std::vector<BuildDAO>> StoreListBuilds(db::Executor& d, const BuildFilters& f, int64_t page,
                                              int64_t page_size) {
  db::Statement st = StoreListBuildsStatement(f, page, page_size);
  auto r = d.Exec(st.sql, st.params);
  if (!r) return Fail(r.error());
  std::vector<BuildDAO> out;
  out.reserve(r->size());
  for (int i = 0; i < r->size(); ++i) {
    // This select has its own seven columns, so FromRow cannot be used. Fields outside them keep
    // their struct defaults; RetainCount, for instance, shows 5 whatever the row holds.
    BuildDAO b;
    b.ID = r->Int(i, 0);
    b.CreatorUUID = r->Str(i, 1);
    b.BuildType = static_cast<int>(r->Int(i, 2));
    b.BuildName = r->Str(i, 3);
    b.Architectures = JsonList<std::string>(r->Text(i, 4));
    b.ImageRepo = r->Str(i, 5);
    b.ImageTag = r->Str(i, 6);
    out.push_back(std::move(b));
  }
  return out;
}

// The ids are bound as one array parameter, so the SQL text is the same for one id or a hundred.
db::Statement StoreBuildSummariesStatement(const std::vector<int64_t>& ids) {
  return {
      "SELECT id, build_name, COALESCE(architectures, '') FROM builds "
      "WHERE id = ANY($1::bigint[])",
      {db::IntArray(ids)}};
}

Result<std::map<int64_t, BuildSummary>> StoreBuildSummaries(db::Executor& d,
                                                            const std::vector<int64_t>& ids) {
  std::map<int64_t, BuildSummary> out;
  // No ids means no possible match, so the round trip is saved.
  if (ids.empty()) return out;
  db::Statement st = StoreBuildSummariesStatement(ids);
  auto r = d.Exec(st.sql, st.params);
  if (!r) return Fail(r.error());
  for (int i = 0; i < r->size(); ++i)
    out[r->Int(i, 0)] = BuildSummary{r->Str(i, 1), JsonList<std::string>(r->Text(i, 2))};
  return out;
}

// An unknown id is not an error: it returns 0, and the caller decides what that means.
Result<int64_t> StoreDeleteBuild(db::Executor& d, int64_t id) {
  auto r = d.Exec("DELETE FROM builds WHERE id = $1", {id});
  if (!r) return Fail(r.error());
  BuildListCounts().Changed();
  return r->affected();
}

// Moving updated_at also lifts the build to the top of the list. The count cache is left alone
// because no list filter looks at need_rebuild.
Result<int64_t> StoreUpdateNeedRebuild(db::Executor& d, int64_t id, bool flag) {
  auto r =
      d.Exec("UPDATE builds SET need_rebuild = $2, updated_at = now() WHERE id = $1", {id, flag});
  if (!r) return Fail(r.error());
  return r->affected();
}

// A NULL flag reads as false; nullopt is kept for a build that does not exist.
Result<std::optional<bool>> StoreGetNeedRebuild(db::Executor& d, int64_t id) {
  auto r = d.Exec("SELECT COALESCE(need_rebuild, false) FROM builds WHERE id = $1", {id});
  if (!r) return Fail(r.error());
  if (r->empty()) return std::optional<bool>();
  return std::optional<bool>(r->Bool(0, 0));
}

Result<std::vector<int64_t>> StoreAutoBuildIDs(db::Executor& d, int64_t base_build_id,
                                               int build_type) {
  // Rows with a NULL enable_auto_build fail the comparison and are left out, which agrees with
  // reading NULL as false elsewhere. The id settles equal creation times, so it is well defined
  // which rows fall within the limit.
  auto r = d.Exec(
      "SELECT id FROM builds WHERE base_build_id = $1 AND enable_auto_build = true "
      "AND build_type = $2 ORDER BY created_at ASC, id ASC LIMIT 1000",
      {base_build_id, build_type});
  if (!r) return Fail(r.error());
  std::vector<int64_t> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(r->Int(i, 0));
  return out;
}

}  // namespace tamri::build
