// Artifacts on a real PostgreSQL: recording an image (both rows or neither), one stored file per
// digest and type under concurrency, parent detection by layer prefix, deletion by task, and the
// two routes.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/util.h"
#include "services/artifact/artifact_service.h"
#include "support/api_harness.h"

namespace tamri {
namespace {

using nlohmann::json;
using testing::ApiHarness;

class ArtifactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    h_ = std::make_unique<ApiHarness>();
  }
  std::string Q(const std::string& sql) { return h_->db().Query(sql); }
  static std::string Digest(char c) { return std::string(64, c); }
  // Records an image of the task with the layers and architecture.
  void Image(const std::string& sha, const std::string& task, const std::string& list,
             std::vector<std::string> layers, const std::string& arch) {
    artifact::ArtifactDetailDAO d;
    d.LayerIDs = std::move(layers);
    d.Architecture = arch;
    ASSERT_TRUE(artifact::CreateArtifact(sha, task, list, d));
  }
  std::unique_ptr<ApiHarness> h_;
};

TEST_F(ArtifactTest, RecordedDigestLeavesNoOrphanDetail) {
  artifact::ArtifactDetailDAO d;
  d.Architecture = "x86_64";
  d.LayerIDs = {"sha256:a"};
  d.BuildLogUUID = "11111111-1111-4111-8111-111111111111";
  ASSERT_TRUE(artifact::CreateArtifact(Digest('1'), "task-1", Digest('m'), d));
  EXPECT_EQ(Q("SELECT count(*) FROM artifact_detail"), "1");
  // An identical rebuild reports the same digest: the artifact insert fails and the detail row
  // written before it in the same transaction goes with it.
  auto again = artifact::CreateArtifact(Digest('1'), "task-2", Digest('n'), d);
  ASSERT_FALSE(again);
  EXPECT_EQ(Q("SELECT count(*) FROM artifact_detail"), "1");
  EXPECT_EQ(Q("SELECT task_uuid || ' ' || parent_sha256 || ' ' || type FROM artifact"),
            "task-1 " + Digest('m') + " 0");
  EXPECT_EQ(artifact::CreateArtifact("", "t", "", d).error().message(), "SHA256不能为空");

  auto list = artifact::GetArtifactByTaskUUID("task-1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  auto detail = artifact::GetArtifactDetailByID((*list)[0].DetailID);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->LayerIDs, (std::vector<std::string>{"sha256:a"}));
  EXPECT_EQ(detail->BuildLogUUID, "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(artifact::GetArtifactDetailByID(987654)->ID, 0);
}

TEST_F(ArtifactTest, OneFilePerDigestAndTypeUnderConcurrency) {
  // Sixteen parallel deliveries of the same file (a redelivered message handled on many threads)
  // and of a second type: one row each survives, the first stays.
  std::vector<std::future<Result<void>>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [i] {
      return artifact::CreateArtifactFile(Digest('d'), "log-" + std::to_string(i),
                                          i % 2 ? artifact::kFileBuildLog : artifact::kFileRpmList,
                                          GenerateUUID());
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(Q("SELECT string_agg(type::text || ':' || count, ',' ORDER BY type) FROM "
              "(SELECT type, count(*) FROM artifact_files GROUP BY type) t"),
            "2:1,4:1");
  std::string first = Q("SELECT content FROM artifact_files WHERE type = 2");
  ASSERT_TRUE(artifact::CreateArtifactFile(Digest('d'), "late copy", artifact::kFileBuildLog,
                                           GenerateUUID()));
  EXPECT_EQ(Q("SELECT content FROM artifact_files WHERE type = 2"), first);

  for (int bad : {0, 8}) {
    auto r = artifact::CreateArtifactFile(Digest('d'), "x", bad, GenerateUUID());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "无效的文件类型: " + std::to_string(bad));
  }
  EXPECT_EQ(artifact::CreateArtifactFile("", "x", 2, "u").error().message(), "SHA256 不能为空");
  auto files = artifact::GetFileListBySha256(Digest('d'));
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 2u);
}

TEST_F(ArtifactTest, ParentIsLongestProperPrefixOfTheSameArchitecture) {
  Image(Digest('1'), "t1", Digest('A'), {"a"}, "x86_64");
  Image(Digest('2'), "t2", Digest('B'), {"a", "b"}, "x86_64");
  Image(Digest('3'), "t3", Digest('C'), {"a", "b"}, "aarch64");
  Image(Digest('4'), "t4", Digest('D'), {"a", "b", "c"}, "x86_64");
  Image(Digest('5'), "t5", Digest('E'), {"a", "b", "c", "d"}, "aarch64");
  struct Case {
    std::vector<std::string> layers;
    std::string arch;
    std::string parent;
  } cases[] = {
      // The image itself ([a,b,c]) is never its own parent; [a,b] on x86_64 is.
      {{"a", "b", "c"}, "x86_64", Digest('B')},
      // On aarch64 only the aarch64 [a,b] counts.
      {{"a", "b", "c"}, "aarch64", Digest('C')},
      {{"a", "b", "c", "d", "e"}, "x86_64", Digest('D')},
      {{"a", "x"}, "x86_64", Digest('A')},
      {{"a", "x"}, "aarch64", ""},
      {{"z", "a", "b"}, "x86_64", ""},
      // A single layer has no proper prefix to look for.
      {{"a"}, "x86_64", ""},
  };
  for (const auto& c : cases) {
    auto r = artifact::GetParentSHA256(c.layers, c.arch);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.parent) << c.layers.size() << " layers on " << c.arch;
  }
  // A detail left without its artifact row (written before rows were recorded together).
  Q("INSERT INTO artifact_detail (layer_ids, architecture) VALUES ('[\"q\"]', 'x86_64')");
  auto orphan = artifact::GetParentSHA256({"q", "r"}, "x86_64");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "找到detail记录但未找到对应的artifact记录");
}

TEST_F(ArtifactTest, DeletionByTaskRemovesDetailsAndFilesOfItsDigests) {
  Image(Digest('1'), "t1", Digest('A'), {"a"}, "x86_64");
  Image(Digest('2'), "t1", Digest('A'), {"a"}, "aarch64");
  Image(Digest('3'), "t2", Digest('B'), {"b"}, "x86_64");
  for (char c : {'1', '2', '3'})
    ASSERT_TRUE(artifact::CreateArtifactFile(Digest(c), "x", 2, GenerateUUID()));
  ASSERT_TRUE(artifact::DeleteArtifactsByTaskUUID("t1"));
  EXPECT_EQ(Q("SELECT string_agg(task_uuid, ',') FROM artifact"), "t2");
  EXPECT_EQ(Q("SELECT count(*) FROM artifact_detail"), "1");
  EXPECT_EQ(Q("SELECT string_agg(sha256, ',') FROM artifact_files"), Digest('3'));
  ASSERT_TRUE(artifact::DeleteArtifactsByTaskUUID("no-such-task"));
}

TEST_F(ArtifactTest, Routes) {
  std::string file = GenerateUUID();
  ASSERT_TRUE(artifact::CreateArtifactFile(Digest('1'), "aGVsbG8=", artifact::kFileManifest, file));
  auto ok = h_->Get("/api/v1/artifact/file?uuid=" + file, h_->admin_token);
  EXPECT_EQ(ok.raw, R"({"code":0,"data":{"data":"aGVsbG8="}})");
  auto none = h_->Get("/api/v1/artifact/file?uuid=" + GenerateUUID(), h_->admin_token);
  EXPECT_EQ(none.raw, R"({"code":0,"data":{"data":""}})");
  for (const char* q : {"?uuid=not-a-uuid", ""}) {
    auto bad = h_->Get(std::string("/api/v1/artifact/file") + q, h_->admin_token);
    EXPECT_EQ(bad.code(), -1);
    EXPECT_EQ(bad.error(), "需要填写有效的文件ID");
  }

  artifact::ArtifactDetailDAO d;
  d.Architecture = "aarch64";
  d.ImageManifestUUID = file;
  d.ImageConfigUUID = "cfg";
  ASSERT_TRUE(artifact::CreateArtifact(Digest('1'), "task-a", Digest('m'), d));
  // A manifest-type row of the same task is left out of the list.
  Q("INSERT INTO artifact (sha256, task_uuid, detail_id, type) VALUES ('" + Digest('9') +
    "', 'task-a', 0, 1)");
  auto list = h_->Get("/api/v1/artifact/list?task_id=task-a", h_->admin_token);
  EXPECT_EQ(list.body["data"]["data"],
            json::parse(R"([{"sha256":")" + Digest('1') + R"(","arch":"aarch64",)" +
                        R"("image_manifest_uuid":")" + file + R"(","image_config_uuid":"cfg"}])"));
  EXPECT_EQ(h_->Get("/api/v1/artifact/list?task_id=none", h_->admin_token).raw,
            R"({"code":0,"data":{"data":[]}})");
  auto missing = h_->Get("/api/v1/artifact/list", h_->admin_token);
  EXPECT_EQ(missing.error(), "需要填写有效的任务ID");
  EXPECT_EQ(h_->Get("/api/v1/artifact/list?task_id=x", "").code(), -2);
}

}  // namespace
}  // namespace tamri
