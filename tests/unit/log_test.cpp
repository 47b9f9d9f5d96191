#include "core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/config.h"
#include "support/test_support.h"

namespace tamri {
namespace {

using testing::TempDir;

TEST(LogTest, LineFormatAndQuoting) {
  auto t = std::chrono::system_clock::from_time_t(1735695000) + std::chrono::milliseconds(42);
  std::string line = FormatLogLine(t, LogLevel::Warn, "src/x.cpp:7", "数据库连接成功", "main",
                                   {{"error", "bad thing"}, {"k", "v"}});
  std::regex re(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.042(Z|[+-]\d\d:\d\d) level=WARN source=src/x\.cpp:7 msg=数据库连接成功 module=main error="bad thing" k=v$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;

  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {"", "\"\""},
                                         {"a b", "\"a b\""},
                                         {"a=b", "\"a=b\""},
                                         {"say \"hi\"", "\"say \\\"hi\\\"\""},
                                         {"line\nbreak", "\"line\\nbreak\""},
                                         {"中文", "中文"},
                                         {"bad\xff", "\"bad\\xff\""}}) {
    std::string out;
    AppendLogValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(LogTest, LoggerWritesModuleAndSource) {
  std::string captured;
  SetLogWriterForTesting([&](std::string_view l) { captured += l; }, LogLevel::Info);
  Log log = NewLogger("unit");
  log.Debug("hidden");
  log.Infof("count {} of {}", 3, "x");
  SetLogWriterForTesting(nullptr, LogLevel::Info);
  EXPECT_EQ(captured.find("hidden"), std::string::npos);
  EXPECT_NE(captured.find("level=INFO source=tests/unit/log_test.cpp:"), std::string::npos) << captured;
  EXPECT_NE(captured.find("msg=\"count 3 of x\" module=unit\n"), std::string::npos) << captured;
}

// A URL's password never reaches a log line, whether the message or an attribute carries it.
TEST(LogTest, URLPasswordsAreMasked) {
  std::string captured;
  SetLogWriterForTesting([&](std::string_view l) { captured += l; }, LogLevel::Info);
  Log log = NewLogger("unit");
  log.Infof("同步软件源 {} 失败", "https://mirror:s3cret@repo.example/os/");
  log.Error("下载失败", {{"url", "http://u:pa@ss:word@h:8080/x?y=1"}});
  SetLogWriterForTesting(nullptr, LogLevel::Info);
  EXPECT_EQ(captured.find("s3cret"), std::string::npos) << captured;
  EXPECT_EQ(captured.find("word"), std::string::npos) << captured;
  EXPECT_NE(captured.find("https://mirror:xxxxx@repo.example/os/"), std::string::npos) << captured;
  EXPECT_NE(captured.find("http://u:xxxxx@h:8080/x?y=1"), std::string::npos) << captured;

  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"no url here", "no url here"},
           {"http://host/p?u=a:b@c", "http://host/p?u=a:b@c"},
           {"http://user@host/", "http://user@host/"},
           {"a https://u:p@h b ftp://x:y@z", "a https://u:xxxxx@h b ftp://x:xxxxx@z"},
           {R"(["http://u:p@h/a","http://h/b"])", R"(["http://u:xxxxx@h/a","http://h/b"])"},
           {"postgres://app:pw@db:5432/x", "postgres://app:xxxxx@db:5432/x"},
       }) {
    EXPECT_EQ(MaskURLPasswords(c.in), c.want) << c.in;
  }
}

struct FakeClock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1735695000);
  RotateWriter::Clock fn() {
    return [this] { return now; };
  }
};

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RotateWriterTest, SizeRotationWritesIntoFreshFile) {
  TempDir dir;
  FakeClock clock;
  LogConfig cfg{"", "file", "", "size", 1, "", 0};
  std::string err;
  auto w = RotateWriter::Create(dir.File("server.log"), cfg, &err, clock.fn());
  ASSERT_TRUE(w) << err;
  std::string big(1048576 - 100, 'a');
  ASSERT_EQ(w->Write(big), static_cast<long>(big.size()));
  ASSERT_EQ(w->Write(std::string(50, 'b')), 50);  // still fits
  ASSERT_EQ(w->Write(std::string(100, 'c')), 100);  // would exceed: rotate first
  EXPECT_EQ(w->current_size(), 100);
  auto files = Files(dir.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(testing::ReadFile(dir.File("server.log")), std::string(100, 'c'));
  // A second rotation in the same second keeps the first backup.
  ASSERT_EQ(w->Write(big + big), static_cast<long>(2 * big.size()));
  ASSERT_EQ(w->Write("x"), 1);
  files = Files(dir.path());
  // Three rotations within one clock second: three distinct backups next to the live file.
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(testing::ReadFile(dir.File("server.log")), "x");
}

TEST(RotateWriterTest, TimeRotationAndBackupCleaning) {
  TempDir dir;
  FakeClock clock;
  LogConfig cfg{"", "file", "", "time", 0, "24h", 2};
  std::string err;
  // Foreign files and files of other logs are never touched.
  testing::WriteFile(dir.File("other.log.20200101_000000"), "x");
  testing::WriteFile(dir.File("unrelated"), "x");
  testing::WriteFile(dir.File("server.log.garbage"), "old");  // unparsable: counts as oldest
  auto w = RotateWriter::Create(dir.File("server.log"), cfg, &err, clock.fn());
  ASSERT_TRUE(w) << err;
  w->Write("one\n");
  clock.now += std::chrono::hours(23);
  w->Write("two\n");  // not due yet
  EXPECT_EQ(testing::ReadFile(dir.File("server.log")), "one\ntwo\n");
  for (int i = 0; i < 3; ++i) {
    clock.now += std::chrono::hours(25);
    w->Write("next\n");
  }
  auto files = Files(dir.path());
  // Live file + 2 backups + the two foreign files.
  EXPECT_EQ(files.size(), 5u);
  EXPECT_TRUE(std::filesystem::exists(dir.File("other.log.20200101_000000")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("unrelated")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("server.log.garbage")));
}

TEST(RotateWriterTest, BadIntervalIsRefused) {
  TempDir dir;
  LogConfig cfg{"", "file", "", "time", 0, "soon", 1};
  std::string err;
  EXPECT_FALSE(RotateWriter::Create(dir.File("a.log"), cfg, &err));
  EXPECT_FALSE(err.empty());
}

TEST(DurationTest, ParseAndFormat) {
  std::chrono::nanoseconds d;
  ASSERT_TRUE(ParseDuration("1h30m", &d));
  EXPECT_EQ(d, std::chrono::minutes(90));
  ASSERT_TRUE(ParseDuration("1.5s", &d));
  EXPECT_EQ(d, std::chrono::milliseconds(1500));
  EXPECT_FALSE(ParseDuration("10", &d));
  EXPECT_EQ(FormatDuration(std::chrono::seconds(125)), "2m5s");
  EXPECT_EQ(FormatDuration(std::chrono::hours(1)), "1h0m0s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace tamri
