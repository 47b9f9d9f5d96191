// The tables of builds, tasks, artifacts and manifest lists: migration and the basic reads other
// domains rely on.
#include <gtest/gtest.h>

#include "db/db.h"
#include "services/artifact/artifact_service.h"
#include "services/build/build_service.h"
#include "services/build/build_store.h"
#include "services/manifest_list/manifest_list_service.h"
#include "services/task/task_service.h"
#include "services/task/task_store.h"
#include "support/test_support.h"

namespace tamri {
namespace {

class PipelineTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    db_ = std::make_unique<testing::TestDatabase>();
    ASSERT_TRUE(db::PGSQLInit(db_->config()));
    for (Service* s : std::initializer_list<Service*>{&builds_, &artifacts_, &tasks_, &lists_})
      ASSERT_TRUE(s->Init()) << s->Name();
    // A second Init migrates an existing schema without change.
    ASSERT_TRUE(builds_.Init());
    ASSERT_TRUE(tasks_.Init());
  }
  void TearDown() override {
    (void)db::PGSQLClose();
    db_.reset();
  }

  std::unique_ptr<testing::TestDatabase> db_;
  build::BuildService builds_;
  artifact::ArtifactService artifacts_;
  task::TaskService tasks_;
  manifest_list::ManifestListService lists_;
};

TEST_F(PipelineTablesTest, BuildRowRoundTripsAndMissingIdIsEmpty) {
  build::BuildDAO b{.CreatorUUID = "u1",
                    .BuildType = build::kBuildTypeApp,
                    .BuildName = "app",
                    .Architectures = {"x86_64", "aarch64"},
                    .RpmRepoID = {3, 1},
                    .ImageProject = "p",
                    .ImageRepo = "r",
                    .ImageTag = "1.0",
                    .RetainCount = 0,
                    .BaseBuildID = 7,
                    .DockerfileCommandList = {{"run", "echo \"hi\""}}};
  ASSERT_TRUE(build::StoreCreateBuild(*db::DB(), b));
  EXPECT_EQ(b.RetainCount, 5);
  auto got = build::GetBuildByID(b.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->BuildName, "app");
  EXPECT_EQ(got->Architectures, (std::vector<std::string>{"x86_64", "aarch64"}));
  EXPECT_EQ(got->RpmRepoID, (std::vector<int64_t>{3, 1}));
  ASSERT_EQ(got->DockerfileCommandList.size(), 1u);
  EXPECT_EQ(got->DockerfileCommandList[0].Content, "echo \"hi\"");
  EXPECT_EQ(got->RetainCount, 5);
  EXPECT_EQ(got->BaseBuildID, 7);

  auto missing = build::GetBuildByID(b.ID + 100);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->ID, 0);

  build::BuildDAO same_image = b;
  same_image.BuildName = "other";
  auto dup = build::StoreCreateBuild(*db::DB(), same_image);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("idx_image_unique"), std::string::npos);
}

TEST_F(PipelineTablesTest, TasksOfABuildNewestFirst) {
  for (const char* uuid : {"00000000-0000-4000-8000-000000000001",
                           "00000000-0000-4000-8000-000000000002"}) {
    task::TaskDAO t{.UUID = uuid, .TaskStatus = task::kStatusPending, .TriggerID = "u1",
                    .BuildID = 9};
    ASSERT_TRUE(task::StoreCreateTask(*db::DB(), t));
  }
  auto list = task::GetTaskListByBuildID(9);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].UUID, "00000000-0000-4000-8000-000000000002");
  EXPECT_FALSE((*list)[0].StartTime.has_value());
  auto one = task::GetTaskByUUID("00000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->TaskStatus, task::kStatusPending);
  EXPECT_FALSE(task::GetTaskByUUID("00000000-0000-4000-8000-00000000000f"));
  EXPECT_TRUE(manifest_list::DeleteManifestListByTaskUUID("00000000-0000-4000-8000-000000000001"));
  EXPECT_FALSE(manifest_list::DeleteManifestListByTaskUUID(""));
}

}  // namespace
}  // namespace tamri
