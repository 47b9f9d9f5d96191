// Manifest lists through the API and the service on a real PostgreSQL, with the fake Harbor as
// the current registry: re-tagging, the list routes, the related-images walk, retention and the
// insert that moves tags.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/strings.h"
#include "db/db.h"
#include "fakes/registry/fake_harbor.h"
#include "services/build/build_store.h"
#include "services/manifest_list/manifest_list_service.h"
#include "services/manifest_list/manifest_list_store.h"
#include "services/role/role_service.h"
#include "support/api_harness.h"

namespace tamri {
namespace {

using manifest_list::ManifestListDAO;
using nlohmann::json;
using testing::ApiHarness;

// Repeats one character to the 64 characters of a SHA-256 in hex, so a row can be named by a
// single letter. The first character is enough to tell rows apart, which Shas() and the retention
// test rely on; give each row of a test its own character.
std::string Sha(char c) { return std::string(64, c); }

// Gives each test a fake Harbor registered with the service and helpers that seed builds and index
// rows straight through the stores. A test seeds with Build() and Row(), acts through Get(),
// Post() or the service functions, then compares what the table holds (TagsOf) with what Harbor
// holds (HarborTags) and was asked (ApiCalls).
class ManifestListApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    // Harbor has to run before the registry is created, because the request below carries its URL.
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(harbor_.Start());
    api_ = std::make_unique<ApiHarness>();
    auto r = api_->Post("/api/v1/registry/create",
                        {{"url", harbor_.url()},
                         {"username", "admin"},
                         {"password", "Harbor12345"},
                         {"publish_project", "library"},
                         {"ssl_verify", false}},
                        api_->admin_token);
    ASSERT_EQ(r.code(), 0) << r.raw;
  }

  // Inserts a build through the store, without the API, and returns the ID the store put into `b`.
  // The defaults matter to the tests: tag 1.0, no `latest`, five indexes retained.
  int64_t Build(const std::string& name, int type, const std::string& repo,
                const std::string& tag = "1.0", bool sync_latest = false, int retain = 5) {
    build::BuildDAO b{.BuildType = type,
                      .BuildName = name,
                      .ImageProject = "library",
                      .ImageRepo = repo,
                      .ImageTag = tag,
                      .SyncLatest = sync_latest,
                      .RetainCount = retain};
    // ASSERT_* needs a void function, so a failed insert is thrown; GoogleTest reports the
    // exception as a failure of the running test.
    if (auto r = build::StoreCreateBuild(*db::DB(), b); !r)
      throw std::runtime_error(r.error().message());
    return b.ID;
  }

  // A row created at the given local time; Harbor holds the index with the same tags when
  // `in_harbor` is set.
  void Row(int64_t build_id, const std::string& sha, const std::string& tags,
           const std::string& created, const std::string& parent = "",
           const std::string& repo = "library/app", bool in_harbor = true) {
    // The task UUID takes the first eight characters of the digest: Sha('3') gives
    // "task-33333333", which the list test expects. `created` must be a time ParseLocal accepts,
    // since the result is dereferenced unchecked.
    ManifestListDAO row{.BuildID = build_id,
                        .Sha256 = sha,
                        .TaskUUID = "task-" + sha.substr(0, 8),
                        .Tags = tags,
                        .ImageProjectRepo = repo,
                        .CreatedAt = *ParseLocal(created),
                        .ParentSha256 = parent};
    if (auto r = manifest_list::StoreInsertManifestList(*db::DB(), row); !r)
      throw std::runtime_error(r.error().message());
    if (in_harbor) {
      // Splits "library/app" into project and repository. A name without a slash cannot be split
      // this way, so such a row has to be seeded with `in_harbor` false.
      auto slash = repo.find('/');
      harbor_.AddArtifact(repo.substr(0, slash), repo.substr(slash + 1), "sha256:" + sha,
                          tags.empty() ? std::vector<std::string>{} : Split(tags, ','));
    }
  }

  std::string TagsOf(const std::string& sha) const {
    return api_->db().Query("SELECT tags FROM artifact_manifest WHERE sha256 = '" + sha + "'");
  }
  // Looks in library/app only; an index that Row() placed in another repository is not found here.
  std::vector<std::string> HarborTags(const std::string& sha) const {
    return harbor_.Tags("library", "app", "sha256:" + sha);
  }
  // The Harbor API calls (not the probes), as "METHOD path".
  std::vector<std::string> ApiCalls() const {
    // Keeps the order of the calls, so a test can check the sequence as well as the set.
    std::vector<std::string> out;
    for (const auto& c : harbor_.calls())
      if (c.raw_path.starts_with("/api/v2.0/")) out.push_back(c.method + " " + c.raw_path);
    return out;
  }
  // Get() and Post() act as the administrator below /api/v1/artifact. Tests of other users go
  // through `api_` with their own token.
  testing::ApiResult Get(const std::string& path) const {
    return api_->Get("/api/v1/artifact" + path, api_->admin_token);
  }
  testing::ApiResult Post(const std::string& path, const json& body) const {
    return api_->Post("/api/v1/artifact" + path, body, api_->admin_token);
  }
  // Reduces each item to the first character of its digest, in the order of the answer. Iterating
  // a JSON null yields nothing, just like an empty array, so tests that care about the difference
  // check it separately.
  std::vector<std::string> Shas(const json& items) const {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["sha256"].get<std::string>().substr(0, 1));
    return out;
  }

  // Declared before `api_` and so destroyed after it: the harness goes away while the registry it
  // talks to still exists.
  fakes::FakeHarbor harbor_;
  std::unique_ptr<ApiHarness> api_;
};

// Each case seeds the indexes a and b in one repository, asks for new tags on b, and checks the
// answer, the audit log, both rows and both sets of tags in Harbor.
TEST_F(ManifestListApiTest, ReTaggingKeepsHarborAndTheTableInStep) {
  const std::string a = Sha('a'), b = Sha('b');
  const std::string path_a = "/api/v2.0/projects/library/repositories/app/artifacts/sha256:" + a;
  const std::string path_b = "/api/v2.0/projects/library/repositories/app/artifacts/sha256:" + b;
  struct Case {
    std::string name;
    std::string a_tags, b_tags;  // before
    std::string request;         // new tags of b
    std::function<void(fakes::FakeHarbor&)> script;
    int code;
    std::string answer;  // the warning (code 0) or the error
    std::string a_after, b_after;
    std::vector<std::string> harbor_a, harbor_b;
    // The single entry "none" stands for no API call at all, while an empty list leaves the calls
    // unchecked.
    std::vector<std::string> calls;  // when not empty: the Harbor API calls, in order
  };
  // Code 0 covers partial success, with the failed tags named in the warning; a refused move of
  // `latest` counts as such even when it is the only change asked for. Code -4 is for removals
  // that all fail or a failed lookup of b, and then b's row keeps its old tags.
  std::vector<Case> cases = {
      {"a tag moves from the other index first",
       "1.0,latest",
       "2.0",
       "2.0,latest",
       nullptr,
       0,
       "",
       "1.0",
       "2.0,latest",
       {"1.0"},
       {"2.0", "latest"},
       {"GET " + path_a, "DELETE " + path_a + "/tags/latest", "GET " + path_b,
        "POST " + path_b + "/tags"}},
      {"a refused move leaves the tag out of both rows",
       "1.0,latest",
       "2.0",
       "2.0,latest",
       [](fakes::FakeHarbor& h) { h.FailNext("DELETE", "/tags/latest", 500); },
       0,
       "镜像仓库Tag部分更新失败： 添加失败: [latest]",
       "1.0",
       "2.0",
       {"1.0", "latest"},
       {"2.0"}},
      {"single failures end in the warning",
       "",
       "2.0,old",
       "2.0,x,y",
       [](fakes::FakeHarbor& h) {
         // One failure is queued, so it hits the first tag added, x, and y goes through.
         h.FailNext("POST", "/tags", 500);
         // `old` stays in Harbor and therefore in the row, placed after the tags that were
         // granted: the request "2.0,x,y" ends as "2.0,y,old".
         h.FailNext("DELETE", "/tags/old", 500);
       },
       0,
       "镜像仓库Tag部分更新失败： 添加失败: [x] 删除失败: [old]",
       "",
       "2.0,y,old",
       {},
       {"2.0", "old", "y"}},
      {"a refused move next to a tag that was added is no total failure",
       "1.0,latest",
       "2.0",
       "2.0,latest,x",
       [](fakes::FakeHarbor& h) { h.FailNext("DELETE", "/tags/latest", 500); },
       0,
       "镜像仓库Tag部分更新失败： 添加失败: [latest]",
       "1.0",
       "2.0,x",
       {"1.0", "latest"},
       {"2.0", "x"}},
      {"every removal failing is the error",
       "",
       "2.0,old",
       "",
       [](fakes::FakeHarbor& h) { h.FailNext("DELETE", "/tags/", 500, 2); },
       -4,
       "镜像仓库Tag变更失败",
       "",
       "2.0,old",
       {},
       {"2.0", "old"}},
      {"the whole call failing is the error",
       "",
       "2.0",
       "2.0,z",
       [&](fakes::FakeHarbor& h) { h.FailNext("GET", "/artifacts/sha256:" + b, 500); },
       -4,
       "镜像仓库Tag变更失败",
       "",
       "2.0",
       {},
       {"2.0"}},
      {"the same set in another order changes nothing",
       "",
       "2.0,old",
       "old,2.0",
       nullptr,
       0,
       "",
       "",
       "2.0,old",
       {},
       {"2.0", "old"},
       {"none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The audit log is emptied too, because the checks below read the whole table and expect this
    // case's entry or none.
    api_->db().Query("DELETE FROM artifact_manifest; DELETE FROM audit_logs");
    harbor_.AddArtifact("library", "app", "sha256:" + a, {});
    Row(1, a, c.a_tags, "2025-03-01 10:00:00");
    Row(1, b, c.b_tags, "2025-03-02 10:00:00");
    if (c.script) c.script(harbor_);
    // Clearing comes last, so the recorded calls are those of the request alone. Failures queued
    // by the script stay in force.
    harbor_.ClearCalls();
    auto r = Post("/tags/update", {{"sha256", b}, {"tags", c.request}});
    EXPECT_EQ(r.code(), c.code) << r.raw;
    if (c.code == 0) {
      // The message is present but empty when everything worked. An audit entry is expected for
      // each code 0, including a warning and a request that changes nothing.
      EXPECT_EQ(r.body["data"], json({{"message", c.answer}}));
      EXPECT_EQ(api_->db().Query("SELECT user_id, operation, detail FROM audit_logs"),
                fmt::format("{}|7|用户 admin 更新镜像TAG，镜像SHA256:{}", api_->admin_uuid, b));
    } else {
      EXPECT_EQ(r.error(), c.answer);
      EXPECT_EQ(api_->db().Query("SELECT count(*) FROM audit_logs"), "0");
    }
    // The table and Harbor are compared separately because they may differ after a refused move:
    // a's row drops to "1.0" while Harbor still has "1.0" and `latest` on a.
    EXPECT_EQ(TagsOf(a), c.a_after);
    EXPECT_EQ(TagsOf(b), c.b_after);
    EXPECT_EQ(HarborTags(a), c.harbor_a);
    EXPECT_EQ(HarborTags(b), c.harbor_b);
    if (c.calls == std::vector<std::string>{"none"}) {
      EXPECT_TRUE(ApiCalls().empty());
    } else if (!c.calls.empty()) {
      EXPECT_EQ(ApiCalls(), c.calls);
    }
  }
}

TEST_F(ManifestListApiTest, ReTaggingRefusesUnknownIndexesAndBadRepositories) {
  // The row exists so that the lookup succeeds and the repository name is what gets refused. It
  // stays out of Harbor because Row() could not split the name.
  Row(1, Sha('c'), "1.0", "2025-03-01 10:00:00", "", "noslash", false);
  auto missing = Post("/tags/update", {{"sha256", Sha('f')}, {"tags", "x"}});
  EXPECT_EQ(missing.code(), -4);
  EXPECT_EQ(missing.error(),
            fmt::format("查询制品信息失败: 未找到 SHA256 为 {} 的制品 Manifest 记录", Sha('f')));
  auto bad = Post("/tags/update", {{"sha256", Sha('c')}, {"tags", "x"}});
  EXPECT_EQ(bad.error(), "解析 image_project_repo 失败: image_project_repo 格式错误: noslash");
  // Both requests are refused before Harbor's API is asked for anything.
  EXPECT_TRUE(ApiCalls().empty());
}

TEST_F(ManifestListApiTest, ListFiltersTimesPagingAndNull) {
  int64_t base = Build("base", build::kBuildTypeBase, "base");
  int64_t app = Build("app", build::kBuildTypeApp, "app");
  // The rows are an hour apart, so the order and the time limits have exact answers. Lists are
  // read from the table, so Harbor need not hold the indexes.
  Row(base, Sha('1'), "1.0", "2025-03-01 10:00:00", "", "library/base", false);
  Row(base, Sha('2'), "1.1", "2025-03-01 11:00:00", "", "library/base", false);
  Row(base, Sha('3'), "1.2,latest", "2025-03-01 12:00:00", "", "library/base", false);
  Row(app, Sha('4'), "", "2025-03-01 13:00:00", "", "library/app-x", false);

  auto all = Get("/manifest/list");
  ASSERT_EQ(all.code(), 0) << all.raw;
  EXPECT_EQ(all.body["data"]["total"], 4);
  EXPECT_EQ(Shas(all.body["data"]["data"]), (std::vector<std::string>{"4", "3", "2", "1"}));
  // Compares the whole object, so an added or missing field fails as well. The build's name and
  // type come from the build row, not from the index row.
  EXPECT_EQ(all.body["data"]["data"][1], json({{"build_id", base},
                                               {"build_name", "base"},
                                               {"build_type", 1},
                                               {"image_project_repo", "library/base"},
                                               {"task_uuid", "task-33333333"},
                                               {"tags", "1.2,latest"},
                                               {"sha256", Sha('3')},
                                               {"created_at", "2025-03-01 12:00:00"}}));

  struct Case {
    std::string query;
    std::vector<std::string> shas;
    int total;
  };
  // The repository filter matches part of the name: "app" finds library/app-x. Both time limits
  // are inclusive, as the 11:00 row shows by passing either one. A build ID of 0 means no filter,
  // and page 0 with size -1 falls back to defaults. The total counts all matches whatever the
  // page: page 2 of size 3 holds one row, total 4.
  std::vector<Case> cases = {
      {fmt::format("build_id={}", base), {"3", "2", "1"}, 3},
      {"build_id=0", {"4", "3", "2", "1"}, 4},
      {"image_project_repo=app", {"4"}, 1},
      {"image_project_repo=library/", {"4", "3", "2", "1"}, 4},
      {"image_project_repo=x'%20OR%20'1'='1", {}, 0},
      {"start_time=2025-03-01%2011:00:00", {"4", "3", "2"}, 3},
      {"end_time=2025-03-01%2011:00:00", {"2", "1"}, 2},
      {"start_time=2025-03-01%2011:00:00&end_time=2025-03-01%2012:00:00&image_project_repo=base",
       {"3", "2"},
       2},
      {"page=2&page_size=3", {"1"}, 4},
      {"page=0&page_size=-1", {"4", "3", "2", "1"}, 4},
      {"page=3&page_size=2", {}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Get("/manifest/list?" + c.query);
    ASSERT_EQ(r.code(), 0) << r.raw;
    EXPECT_EQ(r.body["data"]["total"], c.total);
    // A page without rows is null in this list, not an empty array.
    if (c.shas.empty()) {
      EXPECT_TRUE(r.body["data"]["data"].is_null()) << r.raw;
    } else {
      EXPECT_EQ(Shas(r.body["data"]["data"]), c.shas);
    }
  }

  // A `T` between date and time is refused. The error quotes the layout in Go's reference-time
  // notation, and clients see this exact text.
  auto bad_time = Get("/manifest/list?start_time=2025-03-01T10:00:00");
  EXPECT_EQ(bad_time.code(), -4);
  EXPECT_EQ(bad_time.error(),
            "查询制品Manifest列表失败：parsing time \"2025-03-01T10:00:00\" as \"2006-01-02 "
            "15:04:05\": cannot parse \"2025-03-01T10:00:00\" as \"2006-01-02 15:04:05\"");
  // A parameter that does not parse as a number gives -1, unlike the badly formed time above,
  // which gives -4.
  EXPECT_EQ(Get("/manifest/list?build_id=abc").code(), -1);
}

TEST_F(ManifestListApiTest, TagsOfARepositoryAreTrimmedAndDistinct) {
  // The seeds hold a space after a comma, an empty entry and 1.0 twice. The third row's repository
  // starts with the same text, so its tag `other` would show up if the match were not exact.
  Row(1, Sha('1'), "1.0, latest", "2025-03-01 10:00:00", "", "library/app", false);
  Row(1, Sha('2'), "0.9,,1.0", "2025-03-01 09:00:00", "", "library/app", false);
  Row(1, Sha('3'), "other", "2025-03-01 09:00:00", "", "library/app-other", false);
  auto r = Get("/tags?image_project_repo=library/app");
  ASSERT_EQ(r.code(), 0) << r.raw;
  auto tags = r.body["data"].get<std::vector<std::string>>();
  // Sorted here because the order of the answer is not part of what is checked.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"0.9", "1.0", "latest"}));

  auto none = Get("/tags?image_project_repo=library/nothing");
  // Without a match this route answers an empty array, where the manifest list answers null.
  EXPECT_EQ(none.body["data"], json::array()) << none.raw;
  auto missing = Get("/tags");
  EXPECT_EQ(missing.code(), -1);
  EXPECT_EQ(missing.error(),
            "Key: 'ImageProjectRepoQuery.ImageProjectRepo' Error:Field validation for "
            "'ImageProjectRepo' failed on the 'required' tag");
}

TEST_F(ManifestListApiTest, RelatedImagesWalkDepthFirstThroughACycleAndPage) {
  int64_t id = Build("base", build::kBuildTypeBase, "base");
  // r <- c1 <- g1 <- r (a cycle through the start), r <- c2; x is unrelated.
  Row(id, Sha('r'), "", "2025-03-01 10:00:00", Sha('g'), "library/app", false);
  // c is newer than d, so c's whole branch comes before d.
  Row(id, Sha('c'), "", "2025-03-01 12:00:00", Sha('r'), "library/app", false);
  Row(id, Sha('d'), "", "2025-03-01 11:00:00", Sha('r'), "library/app", false);
  Row(id, Sha('g'), "", "2025-03-01 13:00:00", Sha('c'), "library/app", false);
  Row(id, Sha('x'), "", "2025-03-01 14:00:00", "", "library/app", false);

  struct Case {
    std::string query;
    std::vector<std::string> shas;
    int total;
  };
  // From r the walk takes c, then its child g, then g's child r, and stops there since r's
  // children are already being walked; then d. That gives c, g, r, d: the start is listed once, as
  // its own descendant. Paging cuts this flat order, so page 2 of size 3 is just d.
  std::vector<Case> cases = {
      {"list_sha256=" + Sha('r'), {"c", "g", "r", "d"}, 4},
      {"list_sha256=" + Sha('r') + "&page=2&page_size=3", {"d"}, 4},
      {"list_sha256=" + Sha('r') + "&page=3&page_size=2", {}, 4},
      {"list_sha256=" + Sha('d'), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Get("/related_images?" + c.query);
    ASSERT_EQ(r.code(), 0) << r.raw;
    EXPECT_EQ(r.body["data"]["total"], c.total);
    if (c.shas.empty()) {
      // Shas() would accept null here, so the empty array is checked on its own.
      EXPECT_EQ(r.body["data"]["data"], json::array()) << r.raw;
    }
    EXPECT_EQ(Shas(r.body["data"]["data"]), c.shas);
  }
  EXPECT_EQ(Get("/related_images?list_sha256=" + Sha('r')).body["data"]["data"][0]["build_name"],
            "base");
  EXPECT_EQ(Get("/related_images").code(), -1);
}

TEST_F(ManifestListApiTest, ChangesNeedTheBuildPermissionAndListsOnlyASession) {
  // The role has the basic permission only, enough for a session but not for changes.
  std::string role = api_->CreateRole("viewer", role::PermBasic);
  api_->CreateUser("viewer", "viewer-password-1", {role});
  std::string token = api_->Login("viewer", "viewer-password-1");
  ASSERT_FALSE(token.empty());
  // No row has this digest, so -5 instead of a not-found error shows that the permission is
  // checked before the lookup.
  for (const char* path : {"/api/v1/artifact/tags/update", "/api/v1/artifact/delete"}) {
    auto r = api_->Post(path, {{"sha256", Sha('a')}, {"tags", ""}}, token);
    EXPECT_EQ(r.code(), -5) << path;
    EXPECT_EQ(r.error(), "权限不足");
  }
  EXPECT_EQ(api_->Get("/api/v1/artifact/tags?image_project_repo=a/b", token).code(), 0);
  EXPECT_EQ(api_->Get("/api/v1/artifact/manifest/list", token).code(), 0);
  // An empty token means no session, answered with -2 instead of the -5 for a missing permission.
  EXPECT_EQ(api_->Get("/api/v1/artifact/tags?image_project_repo=a/b", "").code(), -2);
}

TEST_F(ManifestListApiTest, RecordingAnIndexMovesItsTagsAwayFromOlderRows) {
  // With `sync_latest` on, a new index gets both 1.0 and `latest`.
  int64_t id = Build("app", build::kBuildTypeApp, "app", "1.0", true);
  Row(id, Sha('o'), "latest,0.9", "2025-03-01 10:00:00");
  // Same tag in another repository: tags move only within library/app, so this row has to keep it.
  Row(id, Sha('p'), "latest", "2025-03-01 10:00:00", "", "library/other", false);
  auto b = build::GetBuildByID(id);
  ASSERT_TRUE(b);
  task::TaskDAO t{.UUID = "00000000-0000-4000-8000-00000000000a", .BuildID = id};

  // The new index takes `latest` from o, leaving "0.9" there, and records o as its parent.
  ASSERT_TRUE(manifest_list::CreateManifestList(t, &*b, Sha('n'), Sha('o')));
  EXPECT_EQ(TagsOf(Sha('o')), "0.9");
  EXPECT_EQ(TagsOf(Sha('p')), "latest");
  EXPECT_EQ(api_->db().Query("SELECT build_id, tags, image_project_repo, task_uuid, parent_sha256 "
                             "FROM artifact_manifest WHERE sha256 = '" +
                             Sha('n') + "'"),
            fmt::format("{}|1.0,latest|library/app|{}|{}", id, t.UUID, Sha('o')));
  auto found = manifest_list::GetManifestListByTaskUUID(t.UUID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Sha256, Sha('n'));

  // The same index once more: refused, and no row loses a tag over it.
  auto again = manifest_list::CreateManifestList(t, &*b, Sha('n'), "");
  ASSERT_FALSE(again);
  // Only the prefix is compared; what follows depends on the underlying error.
  EXPECT_TRUE(again.error().message().starts_with("创建制品清单失败: ")) << again.error().message();
  // n already holds the very tags being recorded, so a removal that outlived the refused insert
  // would leave this row empty.
  EXPECT_EQ(TagsOf(Sha('n')), "1.0,latest");

  EXPECT_EQ(manifest_list::CreateManifestList(t, nullptr, Sha('m'), "").error().message(),
            "构建信息为空");
  build::BuildDAO no_repo = *b;
  // Works on a copy, so that the repository name is the one thing missing.
  no_repo.ImageRepo.clear();
  EXPECT_EQ(manifest_list::CreateManifestList(t, &no_repo, Sha('m'), "").error().message(),
            "镜像仓库Project和Repo不能为空");

  ASSERT_TRUE(manifest_list::DeleteManifestListByTaskUUID(t.UUID));
  // An empty result could also come from a row without tags, so the lookup by task below confirms
  // that the row is gone.
  EXPECT_EQ(TagsOf(Sha('n')), "");
  EXPECT_FALSE(manifest_list::GetManifestListByTaskUUID(t.UUID));
}

TEST_F(ManifestListApiTest, RetentionDeletesTheOldestNewerFirstAndStopsAtAFailure) {
  // Harbor no longer holds these indexes, so each deletion is a lookup answered 404.
  auto seed = [&](int64_t id) {
    api_->db().Query("DELETE FROM artifact_manifest");
    // Digits follow age: '1' is from March 1 and the oldest, '7' from March 7 and the newest.
    for (int i = 0; i < 7; ++i)
      Row(id, Sha(static_cast<char>('1' + i)), "", fmt::format("2025-03-0{} 10:00:00", i + 1), "",
          "library/app", false);
  };
  auto remaining = [&] {
    // Joins the first digits from oldest to newest, so "34567" means that 1 and 2 were deleted.
    return api_->db().Query(
        "SELECT string_agg(substr(sha256, 1, 1), '' ORDER BY created_at) FROM artifact_manifest");
  };
  struct Case {
    std::string name;
    int retain;
    std::string fail_digest;  // Harbor lookup answered 500
    bool ok;
    std::string left;
    std::vector<char> looked_up;
  };
  // Keeping 5 of 7 leaves 2 and 1 over, deleted in that order. Keeping 4 leaves 3, 2 and 1: 3
  // goes, the lookup of 2 fails, and 1 is never tried, so "124567" remains. Rows deleted before
  // the failure stay deleted.
  std::vector<Case> cases = {
      {"5 of 7", 5, "", true, "34567", {'2', '1'}},
      {"a negative count keeps everything", -1, "", true, "1234567", {}},
      {"more kept than there are", 9, "", true, "1234567", {}},
      {"a Harbor failure stops it", 4, Sha('2'), false, "124567", {'3', '2'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No build row exists for this ID; retention works from the struct it is given.
    build::BuildDAO b{.ID = 42, .RetainCount = c.retain};
    seed(b.ID);
    if (!c.fail_digest.empty()) harbor_.FailNext("GET", c.fail_digest, 500);
    harbor_.ClearCalls();
    auto r = manifest_list::TriggerAutoDeleteIfNeeded(b);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "镜像删除失败: 检查artifact存在性检查失败");
    }
    EXPECT_EQ(remaining(), c.left);
    std::vector<std::string> want;
    for (char d : c.looked_up)
      want.push_back("GET /api/v2.0/projects/library/repositories/app/artifacts/sha256:" + Sha(d));
    // The exact list also shows that no DELETE is sent: a lookup answered 404 is enough for the
    // row to be removed.
    EXPECT_EQ(ApiCalls(), want);
  }
}

}  // namespace
}  // namespace tamri
