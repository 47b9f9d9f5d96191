/*
 * Drives the repository endpoints over the API and checks the answers together with the rows they
 * leave in PostgreSQL. A small local server plays the yum repositories; a test swaps its content
 * between syncs to imitate upgrades, broken databases and slow downloads. The usual path is to set
 * the content, add a source, sync it, then compare the live packages and their IDs. Content has to
 * be set before a source is added, because adding checks that the URL answers. Some tests edit
 * tables directly to reach states that the API refuses or does not offer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include "fakes/common/http_server.h"
#include "services/repo/repo_service.h"
#include "support/api_harness.h"
#include "support/yum_fixture.h"

namespace tamri {
namespace {

using nlohmann::json;
using testing::ApiHarness;
using testing::ApiResult;
using testing::RpmSpec;
using testing::YumRepo;

// Serves /x86/... and /arm/... from two swappable repositories.
class RepoServer {
 public:
  // The handler runs on the server's side while the test thread changes the content, so the
  // repository map is read under the lock. It tries the base URL first, then files below a known
  // prefix, and answers 404 for the rest.
  RepoServer()
      : server_([this](const fakes::HttpRequest& req) {
          // The delay comes before the lock, so a slow database download does not block Set, Get
          // or other requests. It applies to .sqlite paths alone, which lets a sync get past the
          // metadata and then wait at the download.
          if (delay_ms_ > 0 && req.path.find(".sqlite") != std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
          std::lock_guard lock(mu_);
          // A repository's base URL answers like a directory listing.
          if (req.path.ends_with("/") && repos_.contains(req.path.substr(0, req.path.size() - 1)))
            return fakes::HttpResponse::Text(200, "index");
          // The slash added to the prefix keeps similar names apart: "/x86-new/repodata/x" does
          // not start with "/x86/", so it cannot be served from "/x86". The null test skips
          // entries that Get created for an unknown prefix.
          for (auto& [prefix, repo] : repos_)
            if (repo && req.path.starts_with(prefix + "/")) return repo->Serve(req, prefix);
          return fakes::HttpResponse::Text(404, "not found");
        }) {
    server_.Start();
  }
  // The repository is built before the lock is taken, so requests are held up just for the pointer
  // swap. The old one lives on for as long as someone still holds it from Get.
  void Set(const std::string& prefix, std::vector<RpmSpec> pkgs) {
    auto repo = std::make_shared<YumRepo>(pkgs, "xz");
    std::lock_guard lock(mu_);
    repos_[prefix] = repo;
  }
  // Asking for a prefix that was never set inserts a null entry and returns null. The result is
  // the object being served, so files written through it reach the next request.
  std::shared_ptr<YumRepo> Get(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return repos_[prefix];
  }
  // Adds the trailing slash that the handler's base URL branch looks for: "/x86" becomes the
  // server's address followed by "/x86/".
  std::string url(const std::string& prefix) { return server_.base_url() + prefix + "/"; }
  // Atomic because tests change it while request handlers may be reading it.
  std::atomic<int> delay_ms_{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<YumRepo>> repos_;
  // Declared last, so the server is built after the lock and the map its handler uses, and
  // destroyed before them.
  fakes::HttpServer server_;
};

class RepoApiTest : public ::testing::Test {
 protected:
  // Several tests count packages or audit entries without filtering by source, so they rely on a
  // harness whose tables hold nothing from earlier tests.
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    h_ = std::make_unique<ApiHarness>();
  }
  // Add and Sync return the answer without checking it, so the same helpers serve the cases that
  // must fail.
  ApiResult Add(const json& body) { return h_->Post("/api/v1/repo/add", body, h_->admin_token); }
  ApiResult Sync(int64_t id) { return h_->Post("/api/v1/repo/sync", {{"id", id}}, h_->admin_token); }
  // Looks the ID up in the database, filtering on deleted_at because a deleted source may have
  // used the same identifier. The display name is the identifier plus " name", which is the form
  // the audit texts below expect.
  int64_t AddSource(const std::string& repoid, json urls) {
    ApiResult r = Add({{"repoid", repoid}, {"reponame", repoid + " name"}, {"urls", urls}});
    EXPECT_EQ(r.code(), 0) << r.raw;
    return std::stoll(h_->db().Query("SELECT id FROM repos WHERE repo_id='" + repoid + "' AND deleted_at IS NULL"));
  }
  // "name version release epoch arch" of live packages, ordered by name and ID.
  std::string Live(int64_t id) {
    // An absent epoch shows as [] and epoch 2 as [2]. Joining with a NULL yields NULL in SQL and
    // string_agg skips it, so a row with a NULL column would vanish from the result and make the
    // comparison fail.
    return h_->db().Query("SELECT string_agg(name || ' ' || version || ' ' || release || ' [' || epoch || '] ' || arch, ';' ORDER BY name, id) "
                          "FROM packages WHERE deleted_at IS NULL AND repo_id = " + std::to_string(id));
  }
  // Comparing this string before and after a sync shows whether rows were kept: a row deleted and
  // inserted again would have the same name but another ID.
  std::string LiveIDs(int64_t id) {
    return h_->db().Query("SELECT string_agg(id::text, ',' ORDER BY id) FROM packages WHERE deleted_at IS NULL AND repo_id = " +
                          std::to_string(id));
  }
  std::unique_ptr<ApiHarness> h_;
  RepoServer srv_;
};

// Each refused body is paired with the one message it must produce, which pins the order of the
// checks as well as their wording.
TEST_F(RepoApiTest, AddValidationInOrder) {
  srv_.Set("/x86", {{"bash"}});
  struct Case {
    json body;
    int code;
    std::string error;
  };
  auto with_urls = [](json urls) { return json{{"repoid", "base"}, {"reponame", "Base"}, {"urls", urls}}; };
  // The fourth body breaks two rules: x86_64 appears twice and the second URL is "bad". Just the
  // duplicate is reported, so that check runs before the URL format is looked at. Code -1 marks a
  // request refused by these checks.
  std::vector<Case> cases = {
      {json{{"reponame", "Base"}}, -1, "软件源简称和名称不能为空"},
      {with_urls(json::array()), -1, "至少需要提供一个软件源URL"},
      {with_urls({{{"url", ""}, {"arch", "x86_64"}}}), -1, "URL和架构不能为空"},
      {with_urls({{{"url", "http://a/"}, {"arch", "x86_64"}}, {{"url", "bad"}, {"arch", "x86_64"}}}), -1,
       "不允许为同一架构配置多个URL"},
      {with_urls({{{"url", "ftp://a"}, {"arch", "x86_64"}}}), -1, "URL格式无效"},
      {with_urls({{{"url", "http://a/"}, {"arch", "ppc64le"}}}), -1, "不支持的架构类型"},
      {json{{"repoid", "b"}, {"reponame", "B"}, {"urls", {{{"url", "http://a/"}, {"arch", "x86_64"}}}}, {"gpgcheck", true}}, -1,
       "启用GPG检查时，GPG密钥不能为空"},
      {json{{"repoid", "b"}, {"reponame", "B"}, {"urls", {{{"url", "http://a/"}, {"arch", "x86_64"}}}}, {"gpgcheck", true}, {"gpgkey", "gpg"}},
       -1, "GPG密钥格式无效"},
      {json{{"repoid", 5}}, -1, "无效的请求参数"},
  };
  for (const auto& c : cases) {
    ApiResult r = Add(c.body);
    EXPECT_EQ(r.code(), c.code) << c.body.dump();
    EXPECT_EQ(r.error(), c.error) << c.body.dump();
  }
  // A file:// URL passes the format check but not the connectivity check.
  ApiResult file = Add(with_urls({{{"url", "file:///srv/repo"}, {"arch", "x86_64"}}}));
  // The code changes from -1 to -4 here, since the request was well formed and the failure came
  // from trying to reach the source.
  EXPECT_EQ(file.code(), -4);
  EXPECT_TRUE(file.error().starts_with("验证软件源URL连通性失败: ")) << file.error();

  int64_t id = AddSource("base", {{{"url", srv_.url("/x86")}, {"arch", "x86_64"}}});
  // The URL is one that answers, so the identifier already in use is the sole reason left for a
  // refusal.
  EXPECT_EQ(Add(with_urls({{{"url", srv_.url("/x86")}, {"arch", "x86_64"}}})).error(), "软件源简称已存在");
  EXPECT_EQ(h_->db().Query("SELECT detail FROM audit_logs WHERE operation = 1"),
            "用户 admin 添加软件源成功: RepoID=base, RepoName=base name");
  // After deletion the identifier is free again.
  ASSERT_EQ(h_->Post("/api/v1/repo/delete", {{"id", id}}, h_->admin_token).code(), 0);
  AddSource("base", {{{"url", srv_.url("/x86")}, {"arch", "x86_64"}}});
}

// Kept architectures keep their item (same ID, new URL), new ones are added, missing ones
// dropped, all in one step with its audit entry.
TEST_F(RepoApiTest, UpdateKeepsItemsOfKeptArchitectures) {
  srv_.Set("/x86", {{"bash"}});
  srv_.Set("/arm", {{"bash"}});
  srv_.Set("/x86-new", {{"bash"}});
  int64_t id = AddSource("upd", {{{"url", srv_.url("/x86")}, {"arch", "x86_64"}},
                                 {{"url", srv_.url("/arm")}, {"arch", "aarch64"}}});
  std::string sid = std::to_string(id);
  // Remembered so that the checks below can tell an updated item from one that was deleted and
  // inserted again.
  std::string x86_item = h_->db().Query("SELECT id FROM repo_items WHERE arch='x86_64' AND parent_id=" + sid);
  // This sync fills synced_checksum. Without it the column would be NULL anyway, and the check
  // after the update could not show that changing the URL clears it.
  ASSERT_EQ(Sync(id).code(), 0);

  ApiResult r = h_->Post("/api/v1/repo/update",
                         {{"id", id}, {"reponame", "renamed"}, {"sslverify", true},
                          {"urls", {{{"url", srv_.url("/x86-new")}, {"arch", "x86_64"}}}}},
                         h_->admin_token);
  ASSERT_EQ(r.code(), 0) << r.raw;
  // The query has no filter on deletion, so the single expected item means that the aarch64 row is
  // really gone from the table. The final true says that the checksum was cleared, which makes the
  // next sync read the new URL in full.
  EXPECT_EQ(h_->db().Query("SELECT string_agg(id || ' ' || arch || ' ' || url || ' ' || "
                           "(synced_checksum IS NULL)::text, ';' ORDER BY id) FROM repo_items WHERE parent_id=" + sid),
            x86_item + " x86_64 " + srv_.url("/x86-new") + " true");
  // The request left out repoid, and the stored identifier must survive that.
  EXPECT_EQ(h_->db().Query("SELECT repo_id || ' ' || repo_name || ' ' || ssl_verify FROM repos WHERE id=" + sid),
            "upd renamed true");
  EXPECT_EQ(h_->db().Query("SELECT detail FROM audit_logs ORDER BY id DESC LIMIT 1"),
            "更新软件源成功：[(renamed)] - URLs: [x86_64: \n" + srv_.url("/x86-new") + "] GPG检查: false SSL验证: true");

  // The same URL again keeps what the last sync recorded; a new architecture is added.
  ASSERT_EQ(Sync(id).code(), 0);
  r = h_->Post("/api/v1/repo/update",
               {{"id", id}, {"urls", {{{"url", srv_.url("/x86-new")}, {"arch", "x86_64"}},
                                      {{"url", srv_.url("/arm")}, {"arch", "aarch64"}}}}},
               h_->admin_token);
  ASSERT_EQ(r.code(), 0) << r.raw;
  // false for x86_64 means its checksum was kept because the URL did not change; true for aarch64
  // means the new item has not been synced yet.
  EXPECT_EQ(h_->db().Query("SELECT string_agg(arch || ' ' || (synced_checksum IS NULL)::text, ';' ORDER BY id) "
                           "FROM repo_items WHERE parent_id=" + sid),
            "x86_64 false;aarch64 true");
  // The original x86_64 item is still the oldest one, so its ID has now survived two updates.
  EXPECT_EQ(h_->db().Query("SELECT min(id) FROM repo_items WHERE parent_id=" + sid), x86_item);
}

// The list answers each source with its URLs in the order they were given, newest source first;
// a page past the end still carries the total.
TEST_F(RepoApiTest, ListCarriesItemsAndTotal) {
  srv_.Set("/x86", {{"bash"}});
  srv_.Set("/arm", {{"bash"}});
  AddSource("first", {{{"url", srv_.url("/x86")}, {"arch", "x86_64"}}, {{"url", srv_.url("/arm")}, {"arch", "aarch64"}}});
  AddSource("second", {{{"url", srv_.url("/arm")}, {"arch", "aarch64"}}});
  struct Case {
    std::string query;
    // The expected lists are wrapped in json::array because a plain braced list is read as an
    // object when all its elements are pairs that begin with a string.
    json data;
  } cases[] = {
      {"page=1&page_size=1", json::array({{{"repoid", "second"}, {"urls", {{{"url", srv_.url("/arm")}, {"arch", "aarch64"}}}}}})},
      {"page=2&page_size=1",
       json::array({{{"repoid", "first"},
                     {"urls", {{{"url", srv_.url("/x86")}, {"arch", "x86_64"}}, {{"url", srv_.url("/arm")}, {"arch", "aarch64"}}}}}})},
      {"page=5&page_size=1", json::array()},
  };
  for (const auto& c : cases) {
    ApiResult r = h_->Get("/api/v1/repo/list?" + c.query, h_->admin_token);
    ASSERT_EQ(r.code(), 0) << r.raw;
    // The total counts all sources and not the page, so it stays 2 even for page 5, where the data
    // is empty.
    EXPECT_EQ(r.body["data"]["total"], 2) << c.query;
    json got = json::array();
    // Keeps two fields per source, because IDs and times differ from run to run and would spoil an
    // exact comparison.
    for (const auto& item : r.body["data"]["data"]) got.push_back({{"repoid", item["repoid"]}, {"urls", item["urls"]}});
    EXPECT_EQ(got, c.data) << c.query;
  }
}

// Separates two kinds of refusal: a body that cannot be bound, and one that binds but holds an
// unusable ID. Zero, negative and missing IDs all count as the second kind.
TEST_F(RepoApiTest, IdRulesAfterBinding) {
  srv_.Set("/x86", {{"bash"}});
  int64_t id = AddSource("ids", {{{"url", srv_.url("/x86")}, {"arch", "x86_64"}}});
  json urls = {{{"url", srv_.url("/x86")}, {"arch", "x86_64"}}};
  struct Case {
    const char* path;
    // Kept as text and sent with Call, so that the table can hold bodies that are not JSON at all,
    // such as "{" and the empty string. Note that sync answers a text ID with the ID message,
    // where update and delete report bad parameters.
    std::string body;
    std::string error;
  } cases[] = {
      {"/update", json{{"id", 0}, {"urls", urls}}.dump(), "无效的软件源ID"},
      {"/update", json{{"id", -3}, {"urls", urls}}.dump(), "无效的软件源ID"},
      {"/update", json{{"urls", urls}}.dump(), "无效的软件源ID"},
      {"/update", json{{"id", "1"}, {"urls", urls}}.dump(), "无效的请求参数"},
      {"/update", "{", "无效的请求参数"},
      {"/delete", R"({"id": 0})", "无效的软件源ID"},
      {"/delete", R"({"id": -1})", "无效的软件源ID"},
      {"/delete", "{}", "无效的软件源ID"},
      {"/delete", R"({"id": "x"})", "无效的请求参数"},
      {"/delete", "", "无效的请求参数"},
      {"/sync", R"({"id": 0})", "无效的软件源ID"},
      {"/sync", R"({"id": "x"})", "无效的软件源ID"},
  };
  for (const auto& c : cases) {
    ApiResult r = h_->Call("POST", std::string("/api/v1/repo") + c.path, c.body, h_->admin_token);
    EXPECT_EQ(r.code(), -1) << c.path << " " << c.body << " " << r.raw;
    EXPECT_EQ(r.error(), c.error) << c.path << " " << c.body;
  }
  // None of the refused deletions may have touched the source that does exist.
  EXPECT_EQ(h_->db().Query("SELECT count(*) FROM repos WHERE deleted_at IS NULL AND id=" + std::to_string(id)), "1");
}

// Follows one source through a first sync, two syncs without changes and an upgrade. Unchanged
// packages must keep their rows, since anything that refers to a package by ID would otherwise
// lose it.
TEST_F(RepoApiTest, SyncReconcilesKeepsIdsAndSoftDeletes) {
  // The fields are name, version, release and epoch; bash leaves the epoch out, so both forms of
  // it are stored and compared.
  srv_.Set("/x86", {{"bash", "5.1", "1"}, {"zlib", "1.2", "3", 2}});
  int64_t id = AddSource("os", {{{"url", srv_.url("/x86")}, {"arch", "x86_64"}}});
  ApiResult first = Sync(id);
  ASSERT_EQ(first.code(), 0) << first.raw;
  EXPECT_EQ(Live(id), "bash 5.1 1 [] x86_64;zlib 1.2 3 [2] x86_64");
  std::string ids = LiveIDs(id);
  EXPECT_EQ(h_->db().Query("SELECT detail FROM audit_logs ORDER BY id DESC LIMIT 1"), "用户 admin 同步 os name 软件源成功");

  // Unchanged: both the skipped pass and a forced full pass keep every row and ID.
  ASSERT_EQ(Sync(id).code(), 0);
  EXPECT_EQ(LiveIDs(id), ids);
  // Clearing the stored checksum is what forces the full pass: the next sync has nothing to
  // compare the repository's metadata with, so it cannot skip the work.
  h_->db().Query("UPDATE repo_items SET synced_checksum = NULL");
  ASSERT_EQ(Sync(id).code(), 0);
  EXPECT_EQ(LiveIDs(id), ids);

  // An upgrade arrives as a new row; the old version is soft-deleted.
  srv_.Set("/x86", {{"bash", "5.1", "2"}, {"zlib", "1.2", "3", 2}});
  ASSERT_EQ(Sync(id).code(), 0);
  EXPECT_EQ(Live(id), "bash 5.1 2 [] x86_64;zlib 1.2 3 [2] x86_64");
  // The old release remains as exactly one row with deleted_at set, so it can still be looked up
  // although it no longer counts as live.
  EXPECT_EQ(h_->db().Query("SELECT count(*) FROM packages WHERE deleted_at IS NOT NULL AND name='bash' AND release='1'"), "1");
  EXPECT_EQ(h_->db().Query("SELECT sync_time IS NOT NULL FROM repos WHERE id=" + std::to_string(id)), "t");

  ApiResult list = h_->Get("/api/v1/repo/list?page=1&page_size=10", h_->admin_token);
  ASSERT_EQ(list.code(), 0);
  auto item = list.body["data"]["data"][0];
  EXPECT_EQ(item["urls"][0].size(), 2u);  // url and arch only
  EXPECT_EQ(item["syncTime"].get<std::string>().size(), 19u);
  EXPECT_FALSE(item.contains("syncState"));
}

// A package listed by two architectures shares one row whose arch column names both. The risk is
// that the pass for one architecture deletes rows it does not list itself, so the IDs are compared
// across a forced second sync.
TEST_F(RepoApiTest, TwoArchitecturesKeepSharedRowsLive) {
  srv_.Set("/x86", {{"bash", "5.1", "1"}, {"only-x86", "1", "1"}});
  srv_.Set("/arm", {{"bash", "5.1", "1"}, {"only-arm", "1", "1"}});
  int64_t id = AddSource("dual", {{{"url", srv_.url("/x86")}, {"arch", "x86_64"}}, {{"url", srv_.url("/arm")}, {"arch", "aarch64"}}});
  ASSERT_EQ(Sync(id).code(), 0);
  // bash is one row with "aarch64,x86_64", although x86_64 was configured first; the two other
  // packages carry just the architecture that lists them.
  EXPECT_EQ(Live(id), "bash 5.1 1 [] aarch64,x86_64;only-arm 1 1 [] aarch64;only-x86 1 1 [] x86_64");
  std::string ids = LiveIDs(id);
  h_->db().Query("UPDATE repo_items SET synced_checksum = NULL");
  ASSERT_EQ(Sync(id).code(), 0);
  EXPECT_EQ(LiveIDs(id), ids);  // nothing deleted and re-created
  EXPECT_EQ(h_->db().Query("SELECT count(*) FROM packages WHERE deleted_at IS NOT NULL"), "0");

  // Search: both architectures keep only rows listed under both.
  ApiResult both = h_->Post("/api/v1/build/packages", {{"architectures", {"x86_64", "aarch64"}}}, h_->admin_token);
  ASSERT_EQ(both.code(), 0) << both.raw;
  EXPECT_EQ(both.body["data"]["total"], 1);
  EXPECT_EQ(both.body["data"]["data"][0]["name"], "bash");
  // "only" matches only-arm and only-x86, so the total is 2, and with one row per page the second
  // page holds the later name.
  ApiResult sub = h_->Post("/api/v1/build/packages", {{"search", "only"}, {"page_size", 1}, {"page", 2}}, h_->admin_token);
  EXPECT_EQ(sub.body["data"]["total"], 2);
  EXPECT_EQ(sub.body["data"]["data"][0]["name"], "only-x86");  // pages ordered by name
  ApiResult none = h_->Post("/api/v1/build/packages", {{"search", "zzz"}}, h_->admin_token);
  // Compared as raw text because an empty result is sent as null and not as []; clients see that
  // difference.
  EXPECT_EQ(none.raw, R"({"code":0,"data":{"data":null,"total":0}})");
  ApiResult bad = h_->Post("/api/v1/build/packages", {{"architectures", {""}}}, h_->admin_token);
  EXPECT_EQ(bad.error(), "不支持的架构: ");
  // An ID that matches no source is not an error here; it simply filters out all packages.
  ApiResult other = h_->Post("/api/v1/build/packages", {{"rpm_repo_id", {id + 100}}}, h_->admin_token);
  EXPECT_EQ(other.body["data"]["total"], 0);

  // Takes the text up to the first comma: from "4,5,6" it would read 4.
  int64_t first = std::stoll(ids.substr(0, ids.find(',')));
  ApiResult by_ids = h_->Post("/api/v1/build/packages/by-ids", {{"ids", {first, 999999}}}, h_->admin_token);
  ASSERT_EQ(by_ids.code(), 0);
  // The unknown ID 999999 is left out of the answer without failing the request, whereas the empty
  // list below is refused.
  EXPECT_EQ(by_ids.body["data"]["data"].size(), 1u);
  EXPECT_FALSE(by_ids.body["data"].contains("total"));
  EXPECT_EQ(h_->Post("/api/v1/build/packages/by-ids", {{"ids", json::array()}}, h_->admin_token).code(), -1);

  // A source with several architectures matches when one of them is asked for, so the filter must
  // still find "dual".
  ApiResult filtered = h_->Get("/api/v1/repo/list?page=1&page_size=10&archs=aarch64", h_->admin_token);
  EXPECT_EQ(filtered.body["data"]["total"], 1);
  EXPECT_EQ(h_->Get("/api/v1/repo/list?archs=ppc64le", h_->admin_token).error(), "不支持的架构类型: ppc64le");
  EXPECT_EQ(h_->Get("/api/v1/repo/list?page=0", h_->admin_token).error(), "无效的请求参数");
}

// Holds one sync open to see what else is refused meanwhile, then makes a sync fail, and checks
// after both that the syncing flag is released. A flag left set would block later syncs and
// deletion.
TEST_F(RepoApiTest, ConcurrentSyncAndFailures) {
  srv_.Set("/x86", {{"bash"}});
  int64_t id = AddSource("slow", {{{"url", srv_.url("/x86")}, {"arch", "x86_64"}}});
  // The numbers work together: each database download waits 1500 ms, and the second sync starts
  // 500 ms after the first, when the first has set its flag and is still waiting. Shortening the
  // delay would let the first one finish too early.
  srv_.delay_ms_ = 1500;
  auto a = std::async(std::launch::async, [&] { return Sync(id); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ApiResult b = Sync(id);
  EXPECT_EQ(b.code(), -4);
  EXPECT_EQ(b.error(), "软件源已在同步中");
  EXPECT_EQ(h_->Post("/api/v1/repo/delete", {{"id", id}}, h_->admin_token).error(), "软件源正在同步中，无法删除");
  // Waiting for the first sync here also makes sure that it has ended before the delay and the
  // flag are looked at again.
  EXPECT_EQ(a.get().code(), 0);
  srv_.delay_ms_ = 0;
  EXPECT_EQ(h_->db().Query("SELECT syncing FROM repos WHERE id=" + std::to_string(id)), "f");

  // An item that is not a yum repository stops the sync before anything changes.
  ASSERT_EQ(h_->Post("/api/v1/repo/update", {{"id", id}, {"urls", {{{"url", srv_.url("/none")}, {"arch", "x86_64"}}}}},
                     h_->admin_token).code(), -4);  // the update itself checks the URL
  // Written straight to the table, since the update endpoint has just refused this URL. It stands
  // for a source that stopped working after it was added.
  h_->db().Query("UPDATE repo_items SET url = '" + srv_.url("/none") + "'");
  ApiResult bad = Sync(id);
  EXPECT_EQ(bad.code(), -4);
  EXPECT_TRUE(bad.error().starts_with("校验yum仓库失败[" + srv_.url("/none") + "][x86_64]: 不是有效的yum软件源: "))
      << bad.error();
  EXPECT_EQ(h_->db().Query("SELECT syncing FROM repos WHERE id=" + std::to_string(id)), "f");
  // The package from the earlier successful sync stays live, so a broken source does not empty the
  // package list.
  EXPECT_EQ(Live(id), "bash 1.0 1 [] x86_64");
  EXPECT_EQ(Sync(id + 100).error(), "获取软件源失败: record not found");
}

// A database whose read fails part-way (a row without an epoch after good rows) fails the
// sync and leaves none of its rows; the next sync of a good database works.
TEST_F(RepoApiTest, ReadFailingPartWayLeavesNothing) {
  srv_.Set("/x86", {{"alpha"}, {"beta"}, {"gamma"}});
  // Changes the repository in place, so the server hands out the altered files without another
  // call to Set.
  auto repo = srv_.Get("/x86");
  testing::TempDir tmp;
  std::string db = tmp.path() + "/p.sqlite";
  repo->UnpackPrimary(db);
  testing::RunCommand("sqlite3 " + db +
                      " 'UPDATE packages SET epoch = NULL WHERE pkgKey = (SELECT max(pkgKey) FROM packages)'");
  // The -k option keeps the unpacked database, which is needed below along with the packed copy.
  testing::RunCommand("xz -k " + db);
  std::ifstream raw(db, std::ios::binary), packed(db + ".xz", std::ios::binary);
  std::string unpacked((std::istreambuf_iterator<char>(raw)), {});
  std::string data((std::istreambuf_iterator<char>(packed)), {});
  repo->Write("repodata/broken-primary.sqlite.xz", data);
  // Starts from the valid entry and replaces the location, checksums and sizes for both the packed
  // and the unpacked form. With these correct, the download passes its integrity checks and the
  // sync fails where it should, while reading rows.
  testing::RepomdEntry e = repo->primary();
  e.href = "repodata/broken-primary.sqlite.xz";
  e.checksum = testing::Sha256Hex(data);
  e.size = static_cast<int64_t>(data.size());
  e.open_checksum = testing::Sha256Hex(unpacked);
  e.open_size = static_cast<int64_t>(unpacked.size());
  repo->WriteRepomd({e});

  int64_t id = AddSource("broken", {{{"url", srv_.url("/x86")}, {"arch", "x86_64"}}});
  ApiResult bad = Sync(id);
  EXPECT_EQ(bad.code(), -4);
  EXPECT_NE(bad.error().find("Error scanning packages"), std::string::npos) << bad.error();
  // Counts without looking at deleted_at, so rows that were inserted and then soft-deleted would
  // also be noticed.
  EXPECT_EQ(h_->db().Query("SELECT count(*) FROM packages WHERE repo_id = " + std::to_string(id)), "0");
  EXPECT_EQ(h_->db().Query("SELECT syncing FROM repos WHERE id=" + std::to_string(id)), "f");

  // Replaces the whole repository, broken database included. The sync that follows shows that the
  // failure left neither a set flag nor a stored checksum that would make it skip the good data.
  srv_.Set("/x86", {{"alpha"}, {"beta"}});
  ASSERT_EQ(Sync(id).code(), 0);
  EXPECT_EQ(Live(id), "alpha 1.0 1 [] x86_64;beta 1.0 1 [] x86_64");
}

}  // namespace
}  // namespace tamri
