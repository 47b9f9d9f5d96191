// Build definitions: creation with the rendered build file, the list and its items, deletion
// with its tasks, the rebuild flag and the automatic-build lookup, and the service lifecycle.
#include "services/build/build_service.h"

#include <algorithm>

#include "core/log.h"
#include "db/db.h"
#include "services/artifact/artifact_service.h"
#include "services/build/build_file.h"
#include "services/build/build_request.h"
#include "services/build/build_store.h"
#include "services/manifest_list/manifest_list_service.h"
#include "services/task/task_service.h"
#include "services/user/user_service.h"

namespace tamri::build {
namespace {

// Manages build definitions on top of the Store functions, which do the database work. Creation
// renders the build file first and stores it inside the row, so a rendering error means no row is
// written. Listing is split in two: GetBuildList returns rows with a total that may come from a
// shared cache, and DescribeBuildList adds creator names and task states. Deletion works through
// the tasks of a build before it removes the build itself. Init comes first, since it migrates the
// table the other operations use and resets the cached totals.
const Log& L() {
  static const Log log = NewLogger("build");
  return log;
}

// Turns a missing connection into an error, so callers can dereference the pointer once the result
// is good.
Result<db::Database*> Handle() {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  return d;
}

// Copies only what both kinds share; the fields of one kind keep their defaults until the calling
// CreateBuild sets them. `content` is taken by value so the rendered file can be moved in.
BuildDAO CommonRow(const CommonImageConfig& req, int type, std::string content) {
  BuildDAO row;
  row.BuildType = type;
  row.CreatorUUID = req.CreatorUUID;
  row.BuildName = req.BuildName;
  row.BuildDesc = req.BuildDesc;
  row.Architectures = req.Architectures;
  row.RpmRepoID = req.RpmRepoID;
  row.TemplateID = req.TemplateUUID;
  row.PackageList = req.PackageList;
  row.PackageListIDs = req.PackageListIDs;
  row.ImageProject = req.ImageProject;
  row.ImageRepo = req.ImageRepo;
  row.ImageTag = req.ImageTag;
  row.Maintainer = req.Maintainer;
  row.SyncLatest = req.SyncLatest;
  row.EnableAutoDelete = req.EnableAutoDelete;
  row.RetainCount = req.RetainCount;
  row.BuildContent = std::move(content);
  return row;
}

// Inserts the row; unique violations are told apart by the index the database names.
Result<int64_t> Insert(BuildDAO& row) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto r = StoreCreateBuild(**d, row);
  if (!r) {
    const std::string& text = r.error().message();
    // PostgreSQL words this as: duplicate key value violates unique constraint
    // "idx_builds_build_name". Both the wording and the index name must be found; renaming an
    // index without changing this code would turn the friendly message into the raw error.
    bool unique = text.find("unique constraint") != std::string::npos ||
                  text.find("duplicate key") != std::string::npos;
    if (unique && text.find("idx_builds_build_name") != std::string::npos) {
      L().Errorf("创建镜像构建名称重复：{}", row.BuildName);
      return Fail("构建名称已存在，请更换！");
    }
    if (unique && text.find("idx_image_unique") != std::string::npos) {
      L().Errorf("镜像信息重复：镜像 '{}/{}:{}' 已存在，错误：{}", row.ImageProject, row.ImageRepo,
                 row.ImageTag, r.error());
      return Fail(
          fmt::format("镜像信息重复：镜像 '{}/{}:{}' 已存在，请更换所属项目、镜像repo或tag！",
                      row.ImageProject, row.ImageRepo, row.ImageTag));
    }
    L().Errorf("创建镜像构建任务失败: {}", r.error());
    return Fail(r.error());
  }
  // Read after the insert, so it relies on StoreCreateBuild filling in the ID of the row it was
  // given.
  return row.ID;
}

}  // namespace

Result<int64_t> CreateBuild(const AppImageBuildConfig& req) {
  auto dockerfile = generateDockerfile(req);
  if (!dockerfile) {
    L().Errorf("生成 Dockerfile 失败：{}", dockerfile.error());
    return Fail(dockerfile.error());
  }
  // The rendered text is moved out of `dockerfile`, which must not be read after this.
  BuildDAO row = CommonRow(req, kBuildTypeApp, std::move(*dockerfile));
  row.BaseBuildID = req.BaseBuildID;
  row.EnableAutoBuild = req.EnableAutoBuild;
  row.DockerfileCommandList = req.DockerfileCommandList;
  return Insert(row);
}

Result<int64_t> CreateBuild(BaseImageBuildConfig& req) {
  // Has to come first: it supplies the template for the rendering and sets req.WithRpm, which is
  // copied into the row further down.
  auto tmpl = ParseTemplate(req);
  if (!tmpl) {
    L().Errorf("解析模板失败：{}", tmpl.error());
    return Fail(tmpl.error());
  }
  auto yaml = GenerateConfigYAML(req, *tmpl);
  if (!yaml) {
    L().Errorf("生成 config.yml 失败：{}", yaml.error());
    return Fail(yaml.error());
  }
  BuildDAO row = CommonRow(req, kBuildTypeBase, std::move(*yaml));
  row.Timezone = req.Timezone;
  row.Charset = req.Charset;
  row.WithRpm = req.WithRpm;
  return Insert(row);
}

Result<Page<BuildDAO>> GetBuildList(const BuildFilters& filters, int64_t page, int64_t page_size) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  Page<BuildDAO> out;
  // Taken before counting, so a total counted while builds change is stored under the older
  // generation and not under the new one.
  uint64_t generation = BuildListCounts().Generation();
  // Type 2, name "web" and with_rpm false give "2|web|f"; no filters give "0||". The page is left
  // out because the total is the same for each page.
  std::string key =
      fmt::format("{}|{}|{}", filters.build_type.value_or(0), filters.build_name.value_or(""),
                  filters.with_rpm ? (*filters.with_rpm ? "t" : "f") : "");
  if (auto cached = BuildListCounts().Get(key, generation)) {
    out.total = *cached;
  } else {
    auto total = StoreCountBuilds(**d, filters);
    if (!total) {
      L().Errorf("查询构建镜像列表失败: {}", total.error());
      return Fail(total.error());
    }
    out.total = *total;
    BuildListCounts().Put(key, generation, *total);
  }
  // Only the total is cached; the rows are read on each call.
  auto rows = StoreListBuilds(**d, filters, page, page_size);
  if (!rows) {
    L().Errorf("查询构建镜像列表失败: {}", rows.error());
    return Fail(rows.error());
  }
  out.items = std::move(*rows);
  return out;
}

// Hands out the list statement without running it, so a caller can send it together with other
// reads. It needs no database handle.
db::Statement GetBuildListStatement(const BuildFilters& filters, int64_t page, int64_t page_size) {
  return StoreListBuildsStatement(filters, page, page_size);
}

Result<std::vector<BuildListResult>> DescribeBuildList(const std::vector<BuildDAO>& builds) {
  std::vector<BuildListResult> out;
  // Returns before the handle is needed, and keeps the reads below from running with empty lists.
  if (builds.empty()) return out;
  auto d = Handle();
  if (!d) return Fail(d.error());
  std::vector<std::string> creators;
  std::vector<int64_t> ids;
  for (const auto& b : builds) {
    creators.push_back(b.CreatorUUID);
    ids.push_back(b.ID);
  }
  // std::unique drops only neighbouring duplicates, so sorting comes first: b, a, b becomes a, b,
  // b and then a, b.
  std::sort(creators.begin(), creators.end());
  creators.erase(std::unique(creators.begin(), creators.end()), creators.end());
  // Creators and task states: one read each, both in one round trip.
  (void)(*d)->Prefetch(
      {user::GetUserNamesStatement(creators, true), task::GetBuildTaskSummariesStatement(ids)});
  // The result of the prefetch was ignored, so errors are taken from these two reads instead.
  auto names = user::GetUserNamesByUUIDs(creators, true);
  auto tasks = task::GetBuildTaskSummaries(ids);
  // Stands before the error checks so that prefetched results are cleared on the failing paths
  // too.
  db::ClearPrefetched();
  if (!names) return Fail(names.error());
  if (!tasks) return Fail(tasks.error());
  for (const auto& b : builds) {
    auto name = names->find(b.CreatorUUID);
    // One build whose creator is not found fails the whole page, not just its own entry.
    if (name == names->end()) return Fail(Error("账户不存在", ErrorKind::NotFound));
    BuildListResult item;
    item.ID = b.ID;
    item.Creator = name->second;
    item.BuildType = b.BuildType;
    item.BuildName = b.BuildName;
    item.Architectures = b.Architectures;
    // The short form leaves out the project: repository "app" with tag "1.0" gives "app:1.0".
    item.ImageShortRef = b.ImageRepo + ":" + b.ImageTag;
    // A build without a task summary keeps the default status and download flag of
    // BuildListResult.
    if (auto t = tasks->find(b.ID); t != tasks->end()) {
      // A status of 0 or below is not copied and leaves the default in place.
      if (t->second.LatestStatus > 0) item.LatestTaskStatus = t->second.LatestStatus;
      item.CanDownload = t->second.AnySuccess;
    }
    out.push_back(std::move(item));
  }
  return out;
}

Result<BuildDAO> GetBuildByID(int64_t id) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto row = StoreGetBuild(**d, id);
  if (!row) {
    L().Errorf("通过 id 查询镜像构建模板失败: {}", row.error());
    return Fail(row.error());
  }
  // An unknown id is not an error here: the caller gets a default row with RetainCount set to 0.
  // Only a failed read returns a failure.
  return row->value_or(BuildDAO{.RetainCount = 0});
}

Result<std::map<int64_t, BuildSummary>> GetBuildSummaries(const std::vector<int64_t>& ids) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  return StoreBuildSummaries(**d, ids);
}

db::Statement GetBuildSummariesStatement(const std::vector<int64_t>& ids) {
  return StoreBuildSummariesStatement(ids);
}

// Returns the deleted row so that the caller can still name it. A failure while removing the tasks
// returns before the build row is touched.
Result<BuildDAO> DeleteBuildByID(int64_t id) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto tasks = task::GetTaskListByBuildID(id);
  if (!tasks) return Fail(Wrapf(tasks.error(), "查询构建记录失败: {}", tasks.error()));
  for (const auto& t : *tasks) {
    // Manifest lists and artifacts are found by the task's UUID, so they go before the task row
    // that holds it.
    if (auto r = manifest_list::DeleteManifestListByTaskUUID(t.UUID); !r) return Fail(r.error());
    if (auto r = artifact::DeleteArtifactsByTaskUUID(t.UUID); !r) {
      L().Errorf("删除制品数据失败：{}", r.error());
      return Fail(r.error());
    }
    if (auto r = task::DeleteTaskRow(t.UUID); !r) {
      L().Errorf("删除任务失败：{}", r.error());
      return Fail(Wrapf(r.error(), "删除任务失败: {}", r.error()));
    }
  }
  // Read before the delete, as the row is gone afterwards.
  auto b = GetBuildByID(id);
  if (!b) return Fail(b.error());
  auto n = StoreDeleteBuild(**d, id);
  // Zero affected rows mean the build did not exist. This is where an unknown id is caught, since
  // GetBuildByID lets it through.
  if (!n || *n == 0) {
    Error cause = n ? RecordNotFound() : n.error();
    L().Error("删除镜像构建模板失败");
    return Fail(Wrapf(cause, "删除镜像构建模板失败: {}", cause));
  }
  return b;
}

Result<void> UpdateNeedRebuild(int64_t id, bool flag) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto n = StoreUpdateNeedRebuild(**d, id, flag);
  if (!n) {
    L().Errorf("更新 NeedRebuild 字段失败(id={}): {}", id, n.error());
    return Fail(n.error());
  }
  // The update itself succeeds for an unknown id, so the row count is what reveals it.
  if (*n == 0) return Fail(fmt::format("记录不存在(id={})", id), ErrorKind::NotFound);
  return {};
}

Result<bool> GetNeedRebuildByID(int64_t id) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto flag = StoreGetNeedRebuild(**d, id);
  if (!flag) return Fail(Wrapf(flag.error(), "查询失败(id={}): {}", id, flag.error()));
  // Two levels are told apart: the outer result says whether the read worked, the inner one
  // whether a row was found. The flag itself may be false without being an error.
  if (!*flag) return Fail(fmt::format("记录不存在(id={})", id), ErrorKind::NotFound);
  return **flag;
}

Result<std::vector<int64_t>> GetAutoBuildEnabledIDsByBuildID(int64_t base_build_id,
                                                             int build_type) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto ids = StoreAutoBuildIDs(**d, base_build_id, build_type);
  if (!ids) {
    L().Errorf("查询镜像失败(base_build_id={}, build_type={}): {}", base_build_id, build_type,
               ids.error());
    return Fail(Wrapf(ids.error(), "查询镜像列表失败: {}", ids.error()));
  }
  // An empty list is a valid answer and is logged with a count of 0.
  L().Debugf("找到{}个启用自动构建的镜像(base_build_id={}, build_type={})", ids->size(),
             base_build_id, build_type);
  return ids;
}

Result<void> BuildService::Init() {
  L().Info("initializing build service");
  // Checked here rather than through Handle so that the failure is logged at startup as well as
  // returned.
  if (!db::DB()) {
    L().Error("数据库连接未初始化");
    return Fail("数据库连接未初始化");
  }
  if (auto r = db::MigrateModels({BuildsTable()}); !r) {
    L().Errorf("初始化镜像构建数据库表失败: {}", r.error());
    return Fail(r.error());
  }
  // Totals remembered from another database (tests open many) are not this one's.
  BuildListCounts().Changed();
  return {};
}

}  // namespace tamri::build
