// Deleting a manifest list end to end: a real docker-registry holds the index and its images,
// the fake Harbor fronts it (management API here, /v2/ forwarded), and /artifact/delete goes
// through the running API with the real client factory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "fakes/registry/fake_harbor.h"
#include "services/manifest_list/manifest_list_store.h"
#include "support/api_harness.h"
#include "support/registry_fixture.h"

namespace tamri {
namespace {

using nlohmann::json;

// Fixture in which three stores agree before a test starts: the registry has two
// single-architecture images and an index over them, the fake Harbor lists the three digests, and
// the database has the index's row under project repo library/app.
class ManifestListRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    images_.emplace_back(testing::TestImage::Make(true, 1, 4000, "amd64"));
    images_.emplace_back(testing::TestImage::Make(true, 1, 4000, "arm64"));
    for (const auto& img : images_) img.Push(registry_, "library/app");
    // The addresses are taken once both images are in the vector, because a later emplace_back
    // could reallocate it and leave them dangling.
    index_ = testing::TestIndex::Make(true, {{&images_[0], "amd64"}, {&images_[1], "arm64"}});
    registry_.PushManifest("library/app", "1.0", index_.media_type, index_.body);
    harbor_ = std::make_unique<fakes::FakeHarbor>(
        fakes::FakeHarborOptions{registry_.user(), registry_.password(), registry_.url()});
    ASSERT_TRUE(harbor_->Start());
    harbor_->AddArtifact("library", "app", index_.digest, {"1.0"});
    for (const auto& img : images_) harbor_->AddArtifact("library", "app", img.digest);

    api_ = std::make_unique<testing::ApiHarness>();
    auto r = api_->Post("/api/v1/registry/create",
                        {{"url", harbor_->url()},
                         {"username", registry_.user()},
                         {"password", registry_.password()},
                         {"publish_project", "library"},
                         {"ssl_verify", true}},
                        api_->admin_token);
    ASSERT_EQ(r.code(), 0) << r.raw;
    // Drops the seven characters of "sha256:", since the row and the delete request carry the bare
    // hex.
    sha_ = index_.digest.substr(7);
    manifest_list::ManifestListDAO row{
        .BuildID = 1, .Sha256 = sha_, .Tags = "1.0", .ImageProjectRepo = "library/app"};
    ASSERT_TRUE(manifest_list::StoreInsertManifestList(*db::DB(), row));
    // Forgets the calls made during setup, so that Deletions() reports what the test itself
    // caused.
    harbor_->ClearCalls();
  }

  std::string Rows() const {
    return api_->db().Query("SELECT count(*) FROM artifact_manifest WHERE sha256 = '" + sha_ + "'");
  }
  // Digests of the DELETE calls in recorded order, cut after the last colon: a path ending in
  // "/sha256:ab12" gives "ab12".
  std::vector<std::string> Deletions() const {
    std::vector<std::string> out;
    for (const auto& c : harbor_->calls())
      if (c.method == "DELETE") out.push_back(c.raw_path.substr(c.raw_path.rfind(':') + 1));
    return out;
  }

  // Members are destroyed in reverse order, so the API goes first, then the Harbor it calls, then
  // the registry that Harbor forwards to.
  testing::RegistryFixture registry_;
  std::vector<testing::TestImage> images_;
  testing::TestIndex index_;
  std::unique_ptr<fakes::FakeHarbor> harbor_;
  std::unique_ptr<testing::ApiHarness> api_;
  std::string sha_;
};

TEST_F(ManifestListRegistryTest, DeleteRemovesTheIndexAndItsImagesThenTheRow) {
  auto r = api_->Post("/api/v1/artifact/delete", {{"sha256", sha_}}, api_->admin_token);
  ASSERT_EQ(r.code(), 0) << r.raw;
  EXPECT_TRUE(r.body["data"].is_null());
  // Comparing whole vectors checks the order, index before images, and also fails on a missing or
  // repeated deletion.
  EXPECT_EQ(Deletions(), (std::vector<std::string>{sha_, images_[0].digest.substr(7),
                                                   images_[1].digest.substr(7)}));
  EXPECT_FALSE(harbor_->HasArtifact("library", "app", index_.digest));
  for (const auto& img : images_) EXPECT_FALSE(harbor_->HasArtifact("library", "app", img.digest));
  EXPECT_EQ(Rows(), "0");
  EXPECT_EQ(api_->db().Query("SELECT operation, detail FROM audit_logs WHERE operation = 7"),
            fmt::format("7|用户 admin 删除制品Manifest记录，镜像SHA256:{}", sha_));
}

TEST_F(ManifestListRegistryTest, AHarborFailureKeepsTheRow) {
  // The index is the first thing deleted, so failing that call stops the operation before an
  // image, the row or the audit log is touched.
  harbor_->FailNext("DELETE", "/artifacts/" + index_.digest, 500);
  auto r = api_->Post("/api/v1/artifact/delete", {{"sha256", sha_}}, api_->admin_token);
  EXPECT_EQ(r.code(), -4);
  EXPECT_EQ(r.error(),
            fmt::format("镜像删除失败: 父镜像删除失败: artifact {} 删除失败", index_.digest));
  EXPECT_TRUE(harbor_->HasArtifact("library", "app", index_.digest));
  EXPECT_EQ(Rows(), "1");
  EXPECT_EQ(api_->db().Query("SELECT count(*) FROM audit_logs WHERE operation = 7"), "0");

  // Without a registry to reach, nothing is deleted either.
  api_->db().Query("DELETE FROM registry");
  auto none = api_->Post("/api/v1/artifact/delete", {{"sha256", sha_}}, api_->admin_token);
  EXPECT_EQ(none.error(), "未找到镜像仓库信息");
  EXPECT_EQ(Rows(), "1");
  // A body without sha256 is answered with -1, distinct from the -4 of a failed Harbor deletion.
  EXPECT_EQ(api_->Post("/api/v1/artifact/delete", json::object(), api_->admin_token).code(), -1);
}

}  // namespace
}  // namespace tamri
