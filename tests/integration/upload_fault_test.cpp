// SIGTERM during a large data-template upload (60 MB, 12,000 templates) in the service process:
// while the body is still arriving, and while its import transaction runs. The process exits 0
// within the server's drain (5 s), and the templates are all there or none are, with the
// version record matching.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "services/template/template_file.h"
#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/test_support.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;
using testing::TestDatabase;

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer the import runs about ten times slower: a quarter of the file keeps it
// within the drain.
constexpr int kTemplates = 3000;
#else
constexpr int kTemplates = 12000;
#endif
constexpr size_t kContentBytes = 5000;
constexpr const char* kVersion = "v1.0-20251218";

// The upload request: head and multipart body of a file of kTemplates templates.
struct Upload {
  std::string head;
  std::string body;
};

Upload MakeUpload(const std::string& token) {
  std::vector<data_template::TemplateEntry> entries;
  entries.reserve(kTemplates);
  for (int i = 0; i < kTemplates; ++i) {
    data_template::TemplateEntry e;
    e.UUID = fmt::format("0c000000-0000-4000-8000-{:012x}", i);
    e.Type = 1 + i % 2;
    e.Name = fmt::format("template-{}", i);
    e.Version = "1.0";
    e.Content = fmt::format("name: template-{}\n", i);
    e.Content.resize(kContentBytes, '#');
    entries.push_back(std::move(e));
  }
  const std::string boundary = "----tamri-fault";
  Upload u;
  u.body = testing::MultipartFileBody(boundary, "templates.bin",
                                      data_template::EncodeTemplateFile(kVersion, entries));
  u.head = fmt::format(
      "POST /api/v1/templates/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: token={}\r\n"
      "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
      token, boundary, u.body.size());
  return u;
}

enum class Moment { kBodyArriving, kImportRunning };

const char* Name(Moment m) { return m == Moment::kBodyArriving ? "BodyArriving" : "ImportRunning"; }
void PrintTo(Moment m, std::ostream* os) { *os << Name(m); }

class UploadFaultTest : public ::testing::TestWithParam<Moment> {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    db_ = std::make_unique<TestDatabase>();
    svc_ = std::make_unique<ServiceProcess>(db_->config());
    ASSERT_TRUE(svc_->Start()) << svc_->process().output();
    ASSERT_FALSE(svc_->Token().empty()) << svc_->process().output();
  }
  // True while a transaction of this database holds the import's advisory lock.
  bool ImportLocked() {
    return db_->Query(
               "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
               "WHERE l.locktype = 'advisory' AND d.datname = current_database()") != "0";
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_P(UploadFaultTest, SigtermLeavesAllOrNoTemplates) {
  const Upload u = MakeUpload(svc_->Token());
  ASSERT_LT(u.body.size(), kTemplates * (kContentBytes + 400));
  ASSERT_GT(u.body.size(), kTemplates * kContentBytes);
  testing::RawConnection conn(svc_->port());
  ASSERT_TRUE(conn.ok());
  std::future<bool> rest;
  if (GetParam() == Moment::kBodyArriving) {
    ASSERT_TRUE(conn.Send(u.head + u.body.substr(0, u.body.size() / 2)));
  } else {
    rest = std::async(std::launch::async, [&] { return conn.Send(u.head + u.body); });
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!ImportLocked() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ImportLocked()) << "the import did not start\n" << svc_->process().output();
    ASSERT_TRUE(rest.get());
  }

  const auto signalled = std::chrono::steady_clock::now();
  svc_->process().Signal(SIGTERM);
  const int status = svc_->process().Wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0) << svc_->process().output();
  EXPECT_LT(took, 5500ms) << svc_->process().output();
  std::printf(
      "exit %lld ms after SIGTERM\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  auto answer = conn.Read(5s);

  const std::string count = db_->Query("SELECT count(*) FROM template");
  const std::string version =
      db_->Query("SELECT coalesce(max(value), '') FROM misc WHERE key = 'TemplateVersion'");
  if (GetParam() == Moment::kBodyArriving) {
    // The handler never ran: the connection was closed without an answer.
    EXPECT_FALSE(answer.has_value()) << answer->head << answer->body;
    EXPECT_EQ(count, "0");
    EXPECT_EQ(version, "");
  } else {
    // A request under way when shutdown began is finished and answered.
    ASSERT_TRUE(answer.has_value()) << svc_->process().output();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(nlohmann::json::parse(answer->body, nullptr, false).value("code", -99), 0)
        << answer->body;
    EXPECT_EQ(count, std::to_string(kTemplates));
    EXPECT_EQ(version, kVersion);
    EXPECT_EQ(db_->Query("SELECT count(*) FROM template WHERE length(content) = " +
                         std::to_string(kContentBytes)),
              std::to_string(kTemplates));
  }
  // Either way, all or nothing.
  EXPECT_TRUE(count == "0" || count == std::to_string(kTemplates)) << count;
  EXPECT_EQ(count == "0", version.empty()) << count << " templates, version " << version;

  // The next start serves the same state, and a new upload goes through.
  ASSERT_TRUE(svc_->Start()) << svc_->process().output();
  auto again = svc_->Call(
      "POST", "/templates/upload", u.body,
      u.head.substr(u.head.find("multipart/form-data"),
                    u.head.find("\r\nContent-Length") - u.head.find("multipart/form-data")),
      120s);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*again)["code"], 0) << again->dump();
  EXPECT_EQ(db_->Query("SELECT count(*) FROM template"), std::to_string(kTemplates));
  svc_->process().Signal(SIGTERM);
  EXPECT_EQ(svc_->process().Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Moments, UploadFaultTest,
                         ::testing::Values(Moment::kBodyArriving, Moment::kImportRunning),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace tamri
