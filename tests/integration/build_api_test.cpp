// Build definitions through the running server on a real PostgreSQL: the creation checks in
// order, the list with each build's newest task and download flag, the detail, deletion with its
// cascade, and the rebuild and automatic-build operations.
#include <gtest/gtest.h>

#include "core/util.h"
#include "db/db.h"
#include "services/artifact/artifact_service.h"
#include "services/build/build_service.h"
#include "services/build/build_store.h"
#include "services/registry/registry_service.h"
#include "services/task/task_service.h"
#include "services/task/task_store.h"
#include "services/template/template_file.h"
#include "services/template/template_service.h"
#include "support/api_harness.h"

namespace tamri {
namespace {

using nlohmann::json;
using testing::ApiHarness;
using testing::ApiResult;

// Each test starts a harness of its own. Rows are prepared either through the API, when creation
// itself is under test, or straight through the stores, when only later behaviour matters.
class BuildApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    h_ = std::make_unique<ApiHarness>();
  }
  std::string Q(const std::string& sql) { return h_->db().Query(sql); }
  ApiResult List(const std::string& query = "") {
    return h_->Get("/api/v1/build/list" + query, h_->admin_token);
  }
  // Writes the row through the store, past the API's creation checks, so neither a template nor a
  // registry has to exist. The name doubles as the image repository, and both name and image are
  // unique in the database, so a test must not reuse a name.
  int64_t AddBuild(int type, const std::string& name, bool with_rpm = false,
                   const std::string& creator = "") {
    build::BuildDAO b;
    b.CreatorUUID = creator.empty() ? h_->admin_uuid : creator;
    b.BuildType = type;
    b.BuildName = name;
    b.Architectures = {"x86_64", "aarch64"};
    b.ImageProject = "release";
    b.ImageRepo = name;
    b.ImageTag = "1.0";
    b.WithRpm = with_rpm;
    b.BuildContent = "content of " + name;
    // Application builds need a non-zero base here only to look complete; the detail test stores
    // one with no base build beside it.
    b.BaseBuildID = type == build::kBuildTypeApp ? 1 : 0;
    // ASSERT_TRUE works only in functions returning void, so a failed insert is reported here and
    // the test carries on.
    EXPECT_TRUE(build::StoreCreateBuild(*db::DB(), b));
    return b.ID;
  }
  // The order of calls matters: for one build, the task added last is the one the list reports as
  // newest.
  std::string AddTask(int64_t build_id, int status) {
    task::TaskDAO t{.UUID = GenerateUUID(),
                    .TaskStatus = status,
                    .TriggerID = h_->admin_uuid,
                    .BuildID = build_id};
    EXPECT_TRUE(task::StoreCreateTask(*db::DB(), t));
    return t.UUID;
  }
  std::unique_ptr<ApiHarness> h_;
};

// Each JSON value adds one field to the previous one, so a request passes all the earlier checks
// and stops at the next. For example, "named" has a base image and a name, and therefore fails on
// the missing image project.
TEST_F(BuildApiTest, CreationChecksInOrder) {
  json app = {{"base_build_id", 3}};
  // Takes the object by value, so the original stays usable for other cases; a key already present
  // is overwritten, as when base_build_id 3 is replaced by 0 or -2.
  auto with = [](json j, const json& patch) {
    j.update(patch);
    return j;
  };
  json named = with(app, {{"build_name", "web"}});
  json project = with(named, {{"image_project", "release"}});
  json repo = with(project, {{"image_repo", "web"}});
  json tag = with(repo, {{"image_tag", "1.0"}});
  json archs = with(tag, {{"architectures", {"X86_64"}}});
  // This test imports no template, yet the answer is about the architecture: a UUID being present
  // is enough to get that far. The upper-case X86_64 shows that architecture names are compared
  // exactly.
  json tmpl = with(archs, {{"template_uuid", "8c4e2d51-0b5f-4f0e-9f55-0d6c1b7a9e21"}});
  struct Case {
    const char* path;
    std::string body;
    std::string error;
  } cases[] = {
      {"create-appimage", "{", "参数错误: "},
      {"create-appimage", R"({"build_name":5})",
       "参数错误: json: cannot unmarshal number into Go struct field "
       "AppImageBuildConfig.build_name of type string"},
      {"create-appimage", R"({"dockerfile_commands":"RUN x"})",
       "参数错误: json: cannot unmarshal string into Go struct field "
       "AppImageBuildConfig.dockerfile_commands of type []build.DockerfileCommands"},
      // The base image comes first for application builds, before any common check.
      {"create-appimage", "{}", "基础镜像ID不能为空"},
      {"create-appimage", with(named, {{"base_build_id", 0}}).dump(), "基础镜像ID不能为空"},
      {"create-appimage", with(named, {{"base_build_id", -2}}).dump(), "基础镜像ID不能为空"},
      {"create-appimage", app.dump(), "镜像构建名称不能为空"},
      {"create-baseimage", "{}", "镜像构建名称不能为空"},
      {"create-appimage", named.dump(), "镜像仓库项目不能为空"},
      {"create-appimage", project.dump(), "镜像仓库不能为空"},
      {"create-appimage", with(project, {{"image_repo", "Web"}}).dump(), "镜像仓库名称必须是小写"},
      {"create-appimage", repo.dump(), "镜像tag不能为空"},
      {"create-appimage", tag.dump(), "构建架构不能为空"},
      // The template is checked before the architecture values.
      {"create-appimage", archs.dump(), "数据模板不能为空"},
      {"create-appimage", tmpl.dump(), "不支持的目标架构: X86_64"},
      {"create-baseimage", with(tmpl, {{"architectures", {"x86_64", "arm64"}}}).dump(),
       "不支持的目标架构: arm64"},
  };
  for (const auto& c : cases) {
    ApiResult r = h_->Call("POST", std::string("/api/v1/build/") + c.path, c.body, h_->admin_token);
    EXPECT_EQ(r.code(), -1) << c.path << " " << c.body;
    // For malformed JSON only the prefix is compared, since the rest is the parser's own wording;
    // the other messages must match in full.
    if (c.error == "参数错误: ")
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.path << " " << c.body;
  }
  // No rejected request may leave a row behind.
  EXPECT_EQ(Q("SELECT count(*) FROM builds"), "0");
}

TEST_F(BuildApiTest, CreationStoresRenderedFileAndNamesClashes) {
  const std::string base_tmpl = "0b000000-0000-4000-8000-0000000000b1";
  const std::string app_tmpl = "0a000000-0000-4000-8000-0000000000a1";
  // The template types 1 and 2 go with base and application builds respectively, the same numbers
  // as build_type.
  auto entry = [](const std::string& uuid, int64_t type, const std::string& content) {
    data_template::TemplateEntry e;
    e.UUID = uuid;
    e.Type = type;
    e.Name = type == 1 ? "base-template" : "app-template";
    e.Version = "1";
    e.Content = content;
    return e;
  };
  // Both templates must be in place before the builds that name them. The application template
  // holds markers that are replaced during creation, which the "echo hi" check below relies on.
  ASSERT_TRUE(data_template::ImportTemplate(data_template::EncodeTemplateFile(
      "v1.0-20250101", {entry(base_tmpl, 1, "name: os\npackages:\n  - dnf\n"),
                        entry(app_tmpl, 2, "FROM @@BASE_IMAGE@@\n@@RUN@@\n")})));
  // The detail request further down needs a registry; without one it answers with an error, as the
  // detail test shows.
  ASSERT_TRUE(
      registry::CreateRegistry({0, "https://harbor.example.com", "u", "p", "release", "", true}));
  // Sends a foreign creator_uuid and leaves out retain_count and with_rpm. The stored row must
  // name the logged-in admin instead, keep 5 images and have with_rpm set.
  json base = {{"build_name", "os"},
               {"image_project", "base"},
               {"image_repo", "os"},
               {"image_tag", "1"},
               {"architectures", {"x86_64"}},
               {"template_uuid", base_tmpl},
               {"creator_uuid", "someone-else"}};
  ApiResult created = h_->Post("/api/v1/build/create-baseimage", base, h_->admin_token);
  ASSERT_EQ(created.code(), 0) << created.raw;
  int64_t base_id = created.body["data"]["id"];
  EXPECT_EQ(Q("SELECT creator_uuid || ' ' || retain_count || ' ' || with_rpm || ' ' || build_type "
              "FROM builds WHERE id = " +
              std::to_string(base_id)),
            h_->admin_uuid + " 5 true 1");
  // The braces around dockerfile_commands make an array holding one object, not a bare object. The
  // explicit retain_count of 3 must win over the 5 used when it is absent.
  json app = {{"build_name", "web"},
              {"image_project", "apps"},
              {"image_repo", "web"},
              {"image_tag", "2"},
              {"architectures", {"x86_64", "aarch64"}},
              {"template_uuid", app_tmpl},
              {"base_build_id", base_id},
              {"retain_count", 3},
              {"dockerfile_commands", {{{"cmd", "RUN"}, {"content", "echo hi"}}}}};
  created = h_->Post("/api/v1/build/create-appimage", app, h_->admin_token);
  ASSERT_EQ(created.code(), 0) << created.raw;
  int64_t app_id = created.body["data"]["id"];
  ApiResult detail =
      h_->Get("/api/v1/build/detail?build_id=" + std::to_string(app_id), h_->admin_token);
  EXPECT_EQ(detail.body["data"]["build_content"],
            Q("SELECT build_content FROM builds WHERE id = " + std::to_string(app_id)));
  // The template itself does not contain "echo hi", so finding it proves that the commands were
  // rendered into the stored content.
  EXPECT_NE(detail.body["data"]["build_content"].get<std::string>().find("echo hi"),
            std::string::npos);
  EXPECT_EQ(detail.body["data"]["template_name"], "app-template");
  EXPECT_EQ(detail.body["data"]["retain_count"], 3);
  EXPECT_EQ(detail.body["data"]["dockerfile_commands"],
            json::parse(R"([{"cmd":"RUN","content":"echo hi"}])"));
  // Checked before the clashing requests are sent, so exactly the two successful creations are
  // expected, in the order they happened.
  EXPECT_EQ(Q("SELECT string_agg(detail, '|' ORDER BY id) FROM audit_logs WHERE operation = 5"),
            "用户:admin 新建基础镜像构建模板，构建名：os，镜像名：os:1|"
            "用户:admin 新建应用镜像构建模板，构建名：web，镜像名：web:2");

  // Clashes are told apart by the unique index the database names.
  json renamed = base;
  // Changes the name only, so project, repository and tag still collide as base/os:1. The retagged
  // copy does the reverse: tag 9 makes the image new while the name "os" collides.
  renamed["build_name"] = "os-2";
  ApiResult same_image = h_->Post("/api/v1/build/create-baseimage", renamed, h_->admin_token);
  json retagged = base;
  retagged["image_tag"] = "9";
  ApiResult same_name = h_->Post("/api/v1/build/create-baseimage", retagged, h_->admin_token);
  EXPECT_EQ(same_name.code(), -4);
  EXPECT_EQ(same_name.error(), "构建名称已存在，请更换！");
  EXPECT_EQ(same_image.code(), -4);
  EXPECT_EQ(same_image.error(),
            "镜像信息重复：镜像 'base/os:1' 已存在，请更换所属项目、镜像repo或tag！");
  // Both clashes must leave the table as it was.
  EXPECT_EQ(Q("SELECT count(*) FROM builds"), "2");
}

TEST_F(BuildApiTest, ListShowsNewestTaskAndDownloadFlag) {
  // A second creator shows that the name is looked up for each row rather than taken from the
  // caller.
  std::string bob = h_->CreateUser("bob", "bob-password-1", {});
  int64_t base = AddBuild(build::kBuildTypeBase, "alpha-base", true);
  int64_t app = AddBuild(build::kBuildTypeApp, "beta-app", false, bob);
  int64_t pending = AddBuild(build::kBuildTypeApp, "gamma");
  // The success is followed by a failure, so the newest status is 4 while can_download stays true:
  // an earlier success is enough. The build with only a pending task, and the one with none
  // (status 0), offer no download.
  AddTask(app, task::kStatusSuccess);
  AddTask(app, task::kStatusFailure);
  AddTask(pending, task::kStatusPending);
  // A soft-deleted creator still shows by name.
  Q("UPDATE users SET deleted_at = now() WHERE uuid = '" + bob + "'");

  ApiResult all = List();
  ASSERT_EQ(all.code(), 0) << all.raw;
  EXPECT_EQ(all.body["data"]["total"], 3);
  json expected = json::parse(R"([
    {"id":0,"creator":"admin","build_type":2,"build_name":"gamma","architectures":["x86_64","aarch64"],
     "image_short_ref":"gamma:1.0","latest_task_status":1,"can_download":false},
    {"id":0,"creator":"bob","build_type":2,"build_name":"beta-app","architectures":["x86_64","aarch64"],
     "image_short_ref":"beta-app:1.0","latest_task_status":4,"can_download":true},
    {"id":0,"creator":"admin","build_type":1,"build_name":"alpha-base","architectures":["x86_64","aarch64"],
     "image_short_ref":"alpha-base:1.0","latest_task_status":0,"can_download":false}])");
  // The database assigns the ids, so they are filled in after parsing. Builds are expected newest
  // first, the reverse of their insertion.
  expected[0]["id"] = pending;
  expected[1]["id"] = app;
  expected[2]["id"] = base;
  EXPECT_EQ(all.body["data"]["data"], expected);

  // A type of 0 or -1 means no type filter. The name matches anywhere, as "a" finds "gamma";
  // "%25-" decodes to "%-" and so finds each name with a hyphen. With three builds, page 2 of size
  // 2 holds just the oldest. Page 0 and size -1 fall back to usable values, and a quote in the
  // name is matched as ordinary text.
  struct Case {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"?build_type=2", {"gamma", "beta-app"}},
      {"?build_type=0", {"gamma", "beta-app", "alpha-base"}},
      {"?build_type=-1", {"gamma", "beta-app", "alpha-base"}},
      {"?build_name=a", {"gamma", "beta-app", "alpha-base"}},
      {"?build_name=bet", {"beta-app"}},
      // LIKE wildcards in the name act as such.
      {"?build_name=%25-", {"beta-app", "alpha-base"}},
      {"?with_rpm=true", {"alpha-base"}},
      {"?with_rpm=false", {"gamma", "beta-app"}},
      {"?page=2&page_size=2", {"alpha-base"}},
      {"?page=0&page_size=-1", {"gamma", "beta-app", "alpha-base"}},
      {"?build_name=x'%20OR%201=1--", {}},
  };
  for (const auto& c : cases) {
    ApiResult r = List(c.query);
    ASSERT_EQ(r.code(), 0) << c.query << " " << r.raw;
    std::vector<std::string> names;
    // A page without rows carries null here, not an empty array.
    if (!r.body["data"]["data"].is_null())
      for (const auto& item : r.body["data"]["data"]) names.push_back(item["build_name"]);
    EXPECT_EQ(names, c.names) << c.query;
  }
  // Comparing the raw text pins down the null and the zero total, which the list of names above
  // cannot show.
  EXPECT_EQ(List("?build_name=nothing").raw, R"({"code":0,"data":{"data":null,"total":0}})");
  EXPECT_EQ(List("?with_rpm=maybe").error(),
            "参数错误: strconv.ParseBool: parsing \"maybe\": invalid syntax");

  // Page size is capped at 100; the total follows new builds at once.
  for (int i = 0; i < 101; ++i) AddBuild(build::kBuildTypeBase, "bulk-" + std::to_string(i));
  // The 3 builds from above plus 101 new ones make 104. The requested 500 is cut to 100 rows,
  // while the total still counts them all.
  ApiResult big = List("?page_size=500");
  EXPECT_EQ(big.body["data"]["data"].size(), 100u);
  EXPECT_EQ(big.body["data"]["total"], 104);

  // A creator whose account row is gone fails the whole page.
  Q("UPDATE builds SET creator_uuid = 'gone' WHERE id = " + std::to_string(base));
  // The with_rpm filter narrows the page to alpha-base, the build whose creator was just changed.
  // Unlike bob, whose soft-deleted row still supplies a name, "gone" matches no row.
  ApiResult broken = List("?with_rpm=true");
  EXPECT_EQ(broken.code(), -4);
  EXPECT_EQ(broken.error(), "账户不存在");
}

TEST_F(BuildApiTest, DetailNamesPullCommandCreatorAndTemplate) {
  int64_t id = AddBuild(build::kBuildTypeApp, "web");
  auto detail = [&](int64_t build_id) {
    return h_->Get("/api/v1/build/detail?build_id=" + std::to_string(build_id), h_->admin_token);
  };
  // The pull command needs a registry address, so the request fails until one is registered.
  EXPECT_EQ(detail(id).error(), "镜像仓库为空");
  ASSERT_TRUE(
      registry::CreateRegistry({0, "https://harbor.example.com", "u", "p", "release", "", true}));
  ApiResult r = detail(id);
  ASSERT_EQ(r.code(), 0) << r.raw;
  json d = r.body["data"];
  EXPECT_EQ(d["image_pull"], "docker pull harbor.example.com/release/web:1.0");
  EXPECT_EQ(d["creator"], "admin");
  // A build without a template gives an empty name; only an id that matches no template is an
  // error, as checked at the end.
  EXPECT_EQ(d["template_name"], "");
  EXPECT_EQ(d["build_content"], "content of web");
  EXPECT_EQ(d["retain_count"], 5);
  // 19 characters is the length of a date and time to the second, such as 2025-01-01 08:00:00.
  EXPECT_EQ(d["created_at"].get<std::string>().size(), 19u);
  std::vector<std::string> keys;
  // The plain json type sorts object keys, so the answer is parsed again with ordered_json to
  // check the order in which the fields were sent.
  auto ordered = nlohmann::ordered_json::parse(r.raw)["data"];
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "created_at",
                                            "build_type",
                                            "build_name",
                                            "build_desc",
                                            "architectures",
                                            "package_list",
                                            "package_list_ids",
                                            "build_content",
                                            "image_pull",
                                            "project",
                                            "image_repo",
                                            "image_tag",
                                            "sync_latest",
                                            "creator",
                                            "template_name",
                                            "rpm_repo_id",
                                            "maintainer",
                                            "enable_auto_delete",
                                            "retain_count",
                                            "enable_auto_build",
                                            "timezone",
                                            "charset",
                                            "base_build_id",
                                            "dockerfile_commands"}));
  // A missing build is an empty record without a creator.
  EXPECT_EQ(detail(id + 100).error(), "账户不存在");
  // Zero and text that is not a number get the same message, before any build is looked up.
  EXPECT_EQ(detail(0).error(), "需要填写有效的镜像构建ID");
  EXPECT_EQ(h_->Get("/api/v1/build/detail?build_id=x", h_->admin_token).error(),
            "需要填写有效的镜像构建ID");
  // Needs no WHERE clause because this test has only one build.
  Q("UPDATE builds SET template_id = '0e0e0e0e-0000-4000-8000-000000000000'");
  EXPECT_EQ(detail(id).error(), "template 0e0e0e0e-0000-4000-8000-000000000000 not found");
}

// Two builds get the same kinds of rows, so the test shows both that the cascade reaches each
// table and that it stops at the deleted build.
TEST_F(BuildApiTest, DeletionRemovesTasksManifestListsArtifactsThenTheBuild) {
  int64_t keep = AddBuild(build::kBuildTypeBase, "keep");
  int64_t gone = AddBuild(build::kBuildTypeApp, "gone");
  std::string kept_task = AddTask(keep, task::kStatusSuccess);
  std::vector<std::string> tasks = {AddTask(gone, task::kStatusSuccess),
                                    AddTask(gone, task::kStatusRunning)};
  // The kept task comes first in the loop and gets the digest of 'a's; the deleted build's tasks
  // get 'b' and 'c'. The check on artifact_files below depends on that order.
  char digest = 'a';
  for (const auto& t : std::vector<std::string>{kept_task, tasks[0], tasks[1]}) {
    std::string sha(64, digest++);
    artifact::ArtifactDetailDAO d;
    d.Architecture = "x86_64";
    ASSERT_TRUE(artifact::CreateArtifact(sha, t, "list-" + t, d));
    ASSERT_TRUE(artifact::CreateArtifactFile(sha, "bG9n", 2, GenerateUUID()));
    // build_id is 0 in these rows, so a deletion that looked for manifest lists by build id would
    // miss them.
    Q("INSERT INTO artifact_manifest (build_id, sha256, task_uuid) VALUES (0, 'list-" + t + "', '" +
      t + "')");
  }
  ApiResult r = h_->Post("/api/v1/build/delete", {{"build_id", gone}}, h_->admin_token);
  ASSERT_EQ(r.raw, R"({"code":0,"data":null})");
  // Everything of the deleted build is gone, running task included; the other build is intact.
  EXPECT_EQ(Q("SELECT string_agg(uuid, ',') FROM task"), kept_task);
  EXPECT_EQ(Q("SELECT string_agg(task_uuid, ',') FROM artifact"), kept_task);
  EXPECT_EQ(Q("SELECT string_agg(task_uuid, ',') FROM artifact_manifest"), kept_task);
  // Three details were written, one per task, and only the kept task's may remain.
  EXPECT_EQ(Q("SELECT count(*) FROM artifact_detail"), "1");
  EXPECT_EQ(Q("SELECT string_agg(sha256, ',') FROM artifact_files"), std::string(64, 'a'));
  EXPECT_EQ(Q("SELECT string_agg(id::text, ',') FROM builds"), std::to_string(keep));
  EXPECT_EQ(Q("SELECT detail FROM audit_logs WHERE operation = 2"),
            "用户 admin 删除镜像构建模板，构建名称：gone");

  // A repeated deletion is an error rather than a silent success, and differs from a request with
  // no build_id, which fails validation.
  ApiResult missing = h_->Post("/api/v1/build/delete", {{"build_id", gone}}, h_->admin_token);
  EXPECT_EQ(missing.code(), -4);
  EXPECT_EQ(missing.error(), "删除镜像构建模板失败: record not found");
  EXPECT_EQ(h_->Post("/api/v1/build/delete", json::object(), h_->admin_token).error(),
            "需要填写有效的镜像构建ID");
  std::string basic = h_->CreateRole("basic", 1);
  h_->CreateUser("carol", "carol-password-1", {basic});
  // The build still exists, so the -5 comes from carol's lack of permission and not from a missing
  // record.
  EXPECT_EQ(
      h_->Post("/api/v1/build/delete", {{"build_id", keep}}, h_->Login("carol", "carol-password-1"))
          .code(),
      -5);
}

TEST_F(BuildApiTest, RebuildFlagAndAutomaticBuildLookup) {
  int64_t base = AddBuild(build::kBuildTypeBase, "base");
  std::vector<int64_t> apps;
  for (const char* name : {"a1", "a2", "a3"}) apps.push_back(AddBuild(build::kBuildTypeApp, name));
  // AddBuild gives application builds a fixed base id, so they are pointed at the real base here.
  Q("UPDATE builds SET base_build_id = " + std::to_string(base) + " WHERE build_type = 2");
  Q("UPDATE builds SET enable_auto_build = true WHERE build_name IN ('a1', 'a3')");
  auto ids = build::GetAutoBuildEnabledIDsByBuildID(base, build::kBuildTypeApp);
  ASSERT_TRUE(ids);
  // a2 shares the base but has automatic building off, so it is left out.
  EXPECT_EQ(*ids, (std::vector<int64_t>{apps[0], apps[2]}));
  // The type filters the dependent builds, not the base: no base build rests on this one, so the
  // result is empty and not an error.
  EXPECT_TRUE(build::GetAutoBuildEnabledIDsByBuildID(base, build::kBuildTypeBase)->empty());

  // The flag starts out false and must read back as true once set.
  EXPECT_EQ(build::GetNeedRebuildByID(apps[0]).value(), false);
  ASSERT_TRUE(build::UpdateNeedRebuild(apps[0], true));
  EXPECT_EQ(build::GetNeedRebuildByID(apps[0]).value(), true);
  // Updating an unknown id reports an error instead of quietly changing no rows, with the same
  // message as reading it.
  EXPECT_EQ(build::UpdateNeedRebuild(999, true).error().message(), "记录不存在(id=999)");
  EXPECT_EQ(build::GetNeedRebuildByID(999).error().message(), "记录不存在(id=999)");
}

}  // namespace
}  // namespace tamri
