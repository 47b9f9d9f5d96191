// The gauges read from the services: tasks by status from a cached count, and the download
// cache's size and entries, on a real PostgreSQL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/operations.h"
#include "core/metrics.h"
#include "core/util.h"
#include "db/db.h"
#include "services/task/task_service.h"
#include "services/task/task_store.h"
#include "support/api_harness.h"
#include "support/test_support.h"

namespace tamri {
namespace {

void AddTask(int status) {
  task::TaskDAO row;
  row.UUID = GenerateUUID();
  row.TaskStatus = status;
  row.TriggerID = "gauge-test";
  row.BuildID = 1;
  ASSERT_TRUE(task::StoreCreateTask(*db::DB(), row));
}

TEST(OperationsGaugesTest, TasksByStatusAndDownloadCache) {
  TAMRI_REQUIRE_POSTGRES();
  // One archive left in the cache directory is loaded as a complete entry.
  testing::TempDir cache;
  std::filesystem::create_directories(cache.File("tar_cache"));
  testing::WriteFile(cache.File("tar_cache/app_v1_0123abcd_amd64.tar"), std::string(1000, 'a'));
  setenv("TAMRI_CACHE_DIR", cache.path().c_str(), 1);
  {
    testing::ApiHarness h;
    for (int status : {1, 1, 2, 3, 4, 4, 4, 5}) AddTask(status);
    RegisterMetricReaders();
    std::string text = metrics::Render();
    for (const char* line : {
             "# TYPE tamri_tasks gauge\n",
             "tamri_tasks{status=\"pending\"} 2\n",
             "tamri_tasks{status=\"running\"} 1\n",
             "tamri_tasks{status=\"success\"} 1\n",
             "tamri_tasks{status=\"failure\"} 3\n",
             "tamri_tasks{status=\"error\"} 1\n",
             "# TYPE tamri_download_cache_bytes gauge\ntamri_download_cache_bytes 1000\n",
             "# TYPE tamri_download_cache_entries gauge\ntamri_download_cache_entries 1\n",
             "tamri_download_cache_limit_bytes ",
         })
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("tamri_tasks{status=\"unknown\"}"), std::string::npos) << text;
    std::string out;
    EXPECT_TRUE(testing::PromtoolAccepts(text, &out)) << out << "\n" << text;

    // Scrapes right after a write get the last count: the table is not read on every scrape.
    AddTask(1);
    text = metrics::Render();
    EXPECT_NE(text.find("tamri_tasks{status=\"pending\"} 2\n"), std::string::npos) << text;
  }
  unsetenv("TAMRI_CACHE_DIR");
}

}  // namespace
}  // namespace tamri
