// The Harbor side of the registry client against the fake Harbor (the management API cannot run
// here), fronting a real docker-registry for the registry-protocol reads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clients/registry/client.h"
#include "core/log.h"
#include "fakes/registry/fake_harbor.h"
#include "support/registry_fixture.h"
#include "support/test_support.h"

namespace tamri {
namespace {

namespace rc = registry_client;
using fakes::FakeHarbor;
using fakes::HarborCall;

const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kOther = "sha256:" + std::string(64, 'b');

std::vector<std::string> Paths(const std::vector<HarborCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.method + " " + c.raw_path);
  return out;
}

class HarborClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harbor_.Start());
    harbor_.AddArtifact("library", "app", kDigest, {"v1", "latest"});
    harbor_.AddArtifact("library", "app", kOther, {"old"});
  }
  rc::RegistryAuth Auth(std::string password = "Harbor12345") const {
    return {harbor_.url() + "/", "admin", password, false};
  }
  std::unique_ptr<rc::Client> Client(rc::RegistryAuth auth) const {
    return rc::MakeClient(auth, rc::NewGcrClient(), rc::NewHarborClient(auth));
  }
  std::unique_ptr<rc::Client> Client() const { return Client(Auth()); }

  FakeHarbor harbor_;
};

TEST_F(HarborClientTest, StatusesMapToTheirTexts) {
  const std::string artifact = "/artifacts/" + kDigest;
  struct Case {
    std::string method, path_part;
    int status;  // scripted answer; -1: none (the fake's own)
    std::function<std::string(rc::Client&)> call;
    std::string expect;  // "ok..." or the error text
  };
  auto exists = [](rc::ImageInfo info) {
    return [info](rc::Client& c) {
      auto r = c.CheckArtifactExists(info);
      return r ? fmt::format("ok {}", *r) : r.error().message();
    };
  };
  auto list = [](rc::Client& c) {
    auto r = c.ListTags({"library", "app", "", kDigest});
    return r ? fmt::format("ok [{}]", fmt::join(*r, " ")) : r.error().message();
  };
  auto add = [](std::string tag) {
    return [tag](rc::Client& c) {
      auto r = c.UpdateTag({"library", "app", "", kDigest}, {tag}, {});
      if (!r) return r.error().message();
      return fmt::format("ok add-failed [{}]", fmt::join(r->failed_add, " "));
    };
  };
  auto remove = [](std::string tag) {
    return [tag](rc::Client& c) {
      auto r = c.UpdateTag({"library", "app", "", kDigest}, {}, {tag});
      if (!r) return r.error().message();
      return fmt::format("ok remove-failed [{}]", fmt::join(r->failed_remove, " "));
    };
  };
  rc::ImageInfo present{"library", "app", "", kDigest};
  rc::ImageInfo absent{"library", "app", "", "sha256:" + std::string(64, 'c')};
  std::vector<Case> cases = {
      {"", "", -1, exists(present), "ok true"},
      {"", "", -1, exists(absent), "ok false"},
      {"GET", artifact, 401, exists(present), "artifact查询失败: 未授权"},
      {"GET", artifact, 403, exists(present), "artifact查询失败: 无权限"},
      {"GET", artifact, 500, exists(present), "artifact查询失败"},
      {"", "", -1, list, "ok [v1 latest]"},
      {"GET", "/tags", 401, list, "tag查询失败: 未授权"},
      {"GET", "/tags", 403, list, "tag查询失败: 无权限"},
      {"GET", "/tags", 502, list, "tag查询失败"},
      {"GET", "/tags", 200, list, "tag解析失败"},
      {"", "", -1, add("v2"), "ok add-failed []"},
      {"", "", -1, add("old"), "ok add-failed [old]"},  // 409: the tag is on another artifact
      {"POST", "/tags", 401, add("v3"), "ok add-failed [v3]"},
      {"", "", -1, remove("latest"), "ok remove-failed []"},
      {"", "", -1, remove("never-there"), "ok remove-failed []"},  // 404 counts as removed
      {"DELETE", "/tags/v1", 403, remove("v1"), "ok remove-failed [v1]"},
      {"GET", artifact, 500, add("v4"), "检查artifact存在性失败: artifact查询失败"},
      {"", "", -1,
       [&](rc::Client& c) {
         auto r = c.UpdateTag(absent, {"x"}, {"y"});
         return r ? std::string("ok") : r.error().message();
       },
       "当前操作的制品不存在"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    if (c.status >= 0) harbor_.FailNext(c.method, c.path_part, c.status);
    EXPECT_EQ(c.call(*client), c.expect);
  }
  EXPECT_EQ(harbor_.Tags("library", "app", kDigest), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(harbor_.Tags("library", "app", kOther), (std::vector<std::string>{"old"}));
}

TEST_F(HarborClientTest, DirectCallsReportTheirOwnTexts) {
  auto harbor = rc::NewHarborClient(Auth());
  rc::ImageInfo info{"library", "app", "", kDigest};
  auto conflict = harbor->AddTag(info, "old");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "tag old 添加失败: tag已存在");
  harbor_.FailNext("POST", "/tags", 500);
  EXPECT_EQ(harbor->AddTag(info, "x").error().message(), "tag x 添加失败");
  harbor_.FailNext("DELETE", "/tags/", 401);
  EXPECT_EQ(harbor->DeleteTag({"library", "app", "v1", kDigest}).error().message(),
            "tag v1 删除失败: 未授权");
  harbor_.FailNext("DELETE", "/tags/", 500);
  EXPECT_EQ(harbor->DeleteTag({"library", "app", "v1", kDigest}).error().message(),
            "tag v1 删除失败");
  for (int status : {401, 403, 404, 500}) {
    harbor_.FailNext("DELETE", "/artifacts/", status);
    auto r = harbor->DeleteArtifact(info);
    ASSERT_FALSE(r);
    std::string suffix = status == 401   ? ": 未授权"
                         : status == 403 ? ": 无权限"
                         : status == 404 ? ": artifact不存在"
                                         : "";
    EXPECT_EQ(r.error().message(), fmt::format("artifact {} 删除失败{}", kDigest, suffix));
  }
  EXPECT_TRUE(harbor->DeleteArtifact(info));
  EXPECT_FALSE(harbor_.HasArtifact("library", "app", kDigest));

  // Credentials only when both are set, JSON content type always, one trailing "/" dropped.
  harbor_.ClearCalls();
  auto anonymous = rc::NewHarborClient({harbor_.url() + "/", "admin", "", false});
  EXPECT_EQ(anonymous->CheckArtifactExists(info).error().message(), "artifact查询失败: 未授权");
  auto calls = harbor_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authorization, "");
  EXPECT_EQ(calls[0].content_type, "application/json");
  EXPECT_EQ(calls[0].raw_path, "/api/v2.0/projects/library/repositories/app/artifacts/" + kDigest);
}

TEST_F(HarborClientTest, PathSegmentsArePercentEncoded) {
  harbor_.AddArtifact("team a", "group/sub/app", kDigest, {"a/b", "..", "?", "#", "v1.0-rc_1"});
  auto client = Client();
  rc::ImageInfo info{"team a", "group/sub/app", "", kDigest};
  harbor_.ClearCalls();
  auto result = client->UpdateTag(info, {}, {"a/b", "..", "?", "#", "v1.0-rc_1"});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->failed_remove.empty());
  EXPECT_TRUE(harbor_.Tags("team a", "group/sub/app", kDigest).empty());
  std::string base =
      "/api/v2.0/projects/team%20a/repositories/group%2Fsub%2Fapp/artifacts/" + kDigest;
  EXPECT_EQ(Paths(harbor_.calls()),
            (std::vector<std::string>{
                "GET " + base, "DELETE " + base + "/tags/a%2Fb", "DELETE " + base + "/tags/%2E%2E",
                "DELETE " + base + "/tags/%3F", "DELETE " + base + "/tags/%23",
                "DELETE " + base + "/tags/v1.0-rc_1"}));
  for (const auto& c : harbor_.calls()) {
    EXPECT_EQ(c.authorization, "Basic YWRtaW46SGFyYm9yMTIzNDU=");  // admin:Harbor12345
    EXPECT_EQ(c.content_type, "application/json");
  }
}

TEST_F(HarborClientTest, StalledHarborTimesOutAfterThreeSeconds) {
  std::vector<std::string> lines;
  std::mutex mu;
  SetLogWriterForTesting([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  harbor_.FailNext("GET", "/artifacts/", 0);
  auto started = std::chrono::steady_clock::now();
  auto r = Client()->CheckArtifactExists({"library", "app", "", kDigest});
  auto took = std::chrono::steady_clock::now() - started;
  harbor_.ReleaseStalls();
  SetLogWriterForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "artifact查询失败");
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(6));
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("请求超时, 超时时间: 3s, 错误: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("artifact查询失败: 请求超时"), std::string::npos) << lines[1];
}

TEST_F(HarborClientTest, ProbesOfNewClient) {
  struct Case {
    std::string name;
    int head, get;  // answers to HEAD / and GET /
    int v2;         // scripted answer to GET /v2/ (-1: the fake checks the log-in)
    std::string password;
    std::string expect;  // empty: success
  };
  std::string url = harbor_.url();
  std::vector<Case> cases = {
      {"head refused, get answers", 405, 200, -1, "Harbor12345", ""},
      {"head fails", 503, 200, -1, "Harbor12345",
       fmt::format("镜像仓库 {} 连通性检查失败: URL连通性检查失败，状态码: 503", url)},
      {"get fails after 405", 405, 404, -1, "Harbor12345",
       fmt::format("镜像仓库 {} 连通性检查失败: URL连通性检查失败，状态码: 404", url)},
      {"log-in refused", 200, 200, -1, "wrong",
       fmt::format("镜像仓库 {} 认证检查失败: 认证失败，状态码: 401", url)},
      {"log-in probe answers 500", 200, 200, 500, "Harbor12345",
       fmt::format("镜像仓库 {} 认证检查失败: 认证失败，状态码: 500", url)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harbor_.SetRootStatus(c.head, c.get);
    if (c.v2 >= 0) harbor_.FailNext("GET", "/v2/", c.v2);
    harbor_.ClearCalls();
    auto client = rc::NewClient(url, "admin", c.password, false);
    if (c.expect.empty()) {
      ASSERT_TRUE(client) << client.error().message();
      EXPECT_EQ(Paths(harbor_.calls()), (std::vector<std::string>{"HEAD /", "GET /", "GET /v2/"}));
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message(), c.expect);
    }
  }
  // The log-in probe sends Basic credentials even when both are empty.
  harbor_.SetRootStatus(200, 200);
  harbor_.ClearCalls();
  EXPECT_FALSE(rc::NewClient(url, "", "", false));
  ASSERT_EQ(harbor_.calls().size(), 2u);
  EXPECT_EQ(harbor_.calls()[1].authorization, "Basic Og==");

  int closed = testing::FreePort();
  auto unreachable = rc::NewClient(fmt::format("http://127.0.0.1:{}", closed), "a", "b", false);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with(
      fmt::format("镜像仓库 http://127.0.0.1:{} 连通性检查失败: 连接失败: ", closed)))
      << unreachable.error().message();
}

// DeleteManifestArtifact reads the index from the registry behind the fake Harbor.
class DeleteManifestArtifactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    images_.emplace_back(testing::TestImage::Make(true, 1, 2000, "amd64"));
    images_.emplace_back(testing::TestImage::Make(true, 1, 2000, "arm64"));
    images_.emplace_back(testing::TestImage::Make(true, 1, 2000, "amd64"));
    for (const auto& img : images_) img.Push(registry_, "library/app");
    index_ = testing::TestIndex::Make(
        true, {{&images_[0], "amd64"}, {&images_[1], "arm64"}, {&images_[2], "amd64"}});
    registry_.PushManifest("library/app", "", index_.media_type, index_.body);
    harbor_ = std::make_unique<FakeHarbor>(
        fakes::FakeHarborOptions{registry_.user(), registry_.password(), registry_.url()});
    ASSERT_TRUE(harbor_->Start());
    harbor_->AddArtifact("library", "app", index_.digest, {"v1"});
    for (const auto& img : images_) harbor_->AddArtifact("library", "app", img.digest);
    auto client = rc::NewClient(harbor_->url(), registry_.user(), registry_.password(), false);
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    harbor_->ClearCalls();
  }
  std::vector<std::string> HarborCalls() const {
    std::vector<std::string> out;
    for (const auto& p : Paths(harbor_->calls()))
      if (p.find("/api/v2.0/") != std::string::npos) out.push_back(p);
    return out;
  }
  std::string ArtifactPath(const std::string& digest) const {
    return "/api/v2.0/projects/library/repositories/app/artifacts/" + digest;
  }

  testing::RegistryFixture registry_;
  std::vector<testing::TestImage> images_;
  testing::TestIndex index_;
  std::unique_ptr<FakeHarbor> harbor_;
  std::unique_ptr<rc::Client> client_;
};

TEST_F(DeleteManifestArtifactTest, DeletesTheIndexThenEachChildThatStillExists) {
  // The second child is already gone from Harbor: it is looked up and skipped.
  auto harbor =
      rc::NewHarborClient({harbor_->url(), registry_.user(), registry_.password(), false});
  ASSERT_TRUE(harbor->DeleteArtifact({"library", "app", "", images_[1].digest}));
  harbor_->ClearCalls();
  auto r = client_->DeleteManifestArtifact({"library", "app", "v1", index_.digest});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(
      HarborCalls(),
      (std::vector<std::string>{
          "GET " + ArtifactPath(index_.digest), "DELETE " + ArtifactPath(index_.digest),
          "GET " + ArtifactPath(images_[0].digest), "DELETE " + ArtifactPath(images_[0].digest),
          "GET " + ArtifactPath(images_[1].digest), "GET " + ArtifactPath(images_[2].digest),
          "DELETE " + ArtifactPath(images_[2].digest)}));
  EXPECT_FALSE(harbor_->HasArtifact("library", "app", index_.digest));
  EXPECT_FALSE(harbor_->HasArtifact("library", "app", images_[2].digest));

  // Nothing left: success without any deletion.
  harbor_->ClearCalls();
  EXPECT_TRUE(client_->DeleteManifestArtifact({"library", "app", "", index_.digest}));
  EXPECT_EQ(HarborCalls(), (std::vector<std::string>{"GET " + ArtifactPath(index_.digest)}));
}

TEST_F(DeleteManifestArtifactTest, RefusesSingleImagesAndStopsAtTheFirstFailure) {
  auto single = client_->DeleteManifestArtifact({"library", "app", "", images_[0].digest});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "父镜像manifest格式错误");
  EXPECT_TRUE(harbor_->HasArtifact("library", "app", images_[0].digest));

  harbor_->FailNext("GET", "/artifacts/", 500);
  auto lookup = client_->DeleteManifestArtifact({"library", "app", "", index_.digest});
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().message(), "检查artifact存在性检查失败");

  harbor_->ClearCalls();
  harbor_->FailNext("DELETE", "/artifacts/" + images_[1].digest, 500);
  auto failed = client_->DeleteManifestArtifact({"library", "app", "", index_.digest});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            fmt::format("子镜像删除失败: artifact {} 删除失败", images_[1].digest));
  EXPECT_FALSE(harbor_->HasArtifact("library", "app", index_.digest));
  EXPECT_FALSE(harbor_->HasArtifact("library", "app", images_[0].digest));
  EXPECT_TRUE(harbor_->HasArtifact("library", "app", images_[1].digest));
  EXPECT_TRUE(harbor_->HasArtifact("library", "app", images_[2].digest));
  std::vector<std::string> deletes;
  for (const auto& p : HarborCalls())
    if (p.starts_with("DELETE")) deletes.push_back(p);
  EXPECT_EQ(deletes.size(), 3u);
}

}  // namespace
}  // namespace tamri
