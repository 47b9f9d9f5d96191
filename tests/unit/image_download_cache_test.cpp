// The download cache's own logic: archive names, the start-up scan, space grants with
// recycling, per-file locks, and the byte ranges and conditions of file answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "http/file_response.h"
#include "services/imagedownload/cache_manager.h"
#include "services/imagedownload/imagedownload_service.h"
#include "support/test_support.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;
using imagedownload::CacheItemStatus;
using imagedownload::CacheManager;
using testing::TempDir;

// A clock that moves only when a test calls Advance, so ages of a minute or hours need no
// sleeping. Users get a pointer to it, so it must outlive them: declare it before the cache
// manager.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint t) : now_(t) {}
  TimePoint Now() const override { return now_.load(); }
  // Load and store are two separate steps, so only one thread may advance the clock. Readers still
  // see either the old or the new time whole.
  void Advance(std::chrono::seconds s) { now_ = now_.load() + s; }

 private:
  std::atomic<TimePoint> now_;
};

// Counts from the Unix epoch: At(1700000000) is 14 Nov 2023, 22:13:20 GMT.
TimePoint At(int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

// Writes a file of `size` bytes whose modification time is `mtime`.
void Archive(const std::string& path, size_t size, TimePoint mtime) {
  // The write comes first, because writing sets the modification time to the present.
  testing::WriteFile(path, std::string(size, 'x'));
  auto s = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
  // Access time first, then modification time. Both are whole seconds, so tests can compare with
  // At(...) exactly.
  struct timespec times[2] = {{s, 0}, {s, 0}};
  // A failed ASSERT in a helper leaves only the helper; the calling test runs on, marked as
  // failed.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ImageDownloadNames, ArchiveFileNamesStayInTheirDirectory) {
  struct Case {
    std::string repo, tag, sha, arch, want;  // want empty: refused
  };
  // In accepted names the slashes of the repo become underscores and the sha is cut to eight
  // characters: team/tool with abcdef0123 gives team_tool and abcdef01. Each refused row changes
  // one field of app, v1, 0123456789, x86_64, so a failure points at that field's check. The sha
  // 0123456 is one character too short.
  std::vector<Case> cases = {
      {"app", "v1", "0123456789abcdef", "x86_64", "app_v1_01234567_x86_64.tar"},
      {"team/tool", "1.0-rc.1", "abcdef0123", "aarch64", "team_tool_1.0-rc.1_abcdef01_aarch64.tar"},
      {"../evil", "v1", "0123456789", "x86_64", ""},
      {"app", "../../x", "0123456789", "x86_64", ""},
      {"app", "v1", "0123456789", "../x", ""},
      {"app", "v1", "../../../x", "x86_64", ""},
      {"app", "v1", "sha256:0123456789", "x86_64", ""},
      {"app", "", "0123456789", "x86_64", ""},
      {"app", "v1", "0123456", "x86_64", ""},
      {"app", "v1", "0123456789", "", ""},
      {"/app", "v1", "0123456789", "x86_64", ""},
      {"app", ".hidden", "0123456789", "x86_64", ""},
      {"app", "v 1", "0123456789", "x86_64", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo + " " + c.tag + " " + c.sha + " " + c.arch);
    auto name = imagedownload::ArchiveFileName(c.repo, c.tag, c.sha, c.arch);
    if (c.want.empty()) {
      ASSERT_FALSE(name);
      EXPECT_TRUE(name.error().Has(imagedownload::kInvalidNameTag));
      EXPECT_EQ(name.error().message(), "无效的请求参数");
    } else {
      ASSERT_TRUE(name) << name.error().message();
      EXPECT_EQ(*name, c.want);
    }
  }
  for (std::string bad : {"", ".", "..", "../x.tar", "a/b.tar", "/etc/passwd"})
    EXPECT_FALSE(imagedownload::IsPlainBaseName(bad)) << bad;
  EXPECT_TRUE(imagedownload::IsPlainBaseName("app_v1_01234567_x86_64.tar"));
}

TEST(ImageDownloadCache, StartUpLoadsArchivesAndRemovesPartialOnes) {
  TempDir dir;
  std::string tar = dir.File("cache/tar_cache");
  // A directory with an archive's name, which the scan must not count. The call also makes the
  // parents that the files below need.
  fs::create_directories(tar + "/sub.tar");
  Archive(tar + "/a.tar", 100, At(1000));
  Archive(tar + "/b.tar", 50, At(2000));
  Archive(tar + "/a.tar.0123abcd.partial", 70, At(3000));
  testing::WriteFile(tar + "/notes.txt", "x");
  auto m = CacheManager::Create(tar, {});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(fs::exists(tar + "/a.tar.0123abcd.partial"));
  // Of the five things in the directory only a.tar and b.tar count, 100 + 50 = 150 bytes.
  EXPECT_EQ((*m)->size(), 2u);
  EXPECT_EQ((*m)->total_size(), 150);
  auto a = (*m)->Find(tar + "/a.tar");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, CacheItemStatus::Completed);
  EXPECT_EQ(a->Size, 100);
  EXPECT_EQ(a->CreateTime, At(1000));
  EXPECT_EQ(a->LastAccess, At(1000));
  EXPECT_FALSE((*m)->Find(tar + "/a.tar.0123abcd.partial"));

  // A directory that cannot be made fails the creation.
  testing::WriteFile(dir.File("file"), "x");
  // The parent is a regular file, so making the directory fails whatever rights the test runs
  // with.
  EXPECT_FALSE(CacheManager::Create(dir.File("file/tar_cache"), {}));
}

TEST(ImageDownloadCache, RecyclingTakesOldUntransferredArchivesLeastRecentlyUsedFirst) {
  TempDir dir;
  std::string tar = dir.path();
  // Four archives of 100 bytes, last accessed at 1000 (oldest) .. 4000.
  for (int i = 1; i <= 4; ++i) Archive(fmt::format("{}/{}.tar", tar, i), 100, At(i * 1000));
  // All four archives are at least 6000 seconds old at this time, so none is held back for its
  // age.
  FakeClock clock(At(10000));
  // The callback below captures this by reference, so changing it later changes what the manager
  // sees. At 1 GiB only max_size limits the first requests.
  int64_t free_space = 1 << 30;
  auto created = CacheManager::Create(
      tar, {.max_size = 450,
            .free_space = [&](const std::string&) -> Result<int64_t> { return free_space; },
            .clock = &clock});
  ASSERT_TRUE(created);
  auto& m = **created;
  m.Start();
  auto path = [&](const std::string& n) { return tar + "/" + n + ".tar"; };

  // Room for 50 more without recycling: a pending entry.
  ASSERT_TRUE(m.RequestSpace(50, path("new")));
  // 400 + 50 is exactly the limit of 450, so the limit itself is allowed. The bytes count from the
  // grant on, before any file exists.
  EXPECT_EQ(m.Find(path("new"))->Status, CacheItemStatus::Pending);
  EXPECT_EQ(m.total_size(), 450);
  // A request for a path that has an entry changes nothing.
  ASSERT_TRUE(m.RequestSpace(1000, path("new")));
  // Had the 1000 been counted, the total would be 1450.
  EXPECT_EQ(m.total_size(), 450);

  // 1.tar is being downloaded by a client, 2.tar was requested again lately.
  m.MarkInTransfer(path("1"), true);
  // Moves the last access of 2.tar from 2000 to 10000, behind 3.tar and 4.tar in the recycling
  // order.
  m.Touch(path("2"));
  ASSERT_TRUE(m.RequestSpace(150, path("big")));
  // Freed in order of last access, skipping the one in transfer: 3 then 4 (200 >= 150).
  EXPECT_TRUE(m.Find(path("1")));
  EXPECT_TRUE(m.Find(path("2")));
  EXPECT_FALSE(m.Find(path("3")));
  EXPECT_FALSE(m.Find(path("4")));
  EXPECT_FALSE(fs::exists(path("3")));
  EXPECT_FALSE(fs::exists(path("4")));
  EXPECT_TRUE(fs::exists(path("1")));
  // 450 - 200 freed + 150 granted.
  EXPECT_EQ(m.total_size(), 400);

  // Completed a moment ago: too young to recycle; pending entries never are. With 1.tar still
  // in transfer only 2.tar (100) can go, short of the 200 needed; it stays gone.
  ASSERT_TRUE(m.Complete(path("new"), 60));
  // The real size replaces the one reserved: 400 - 50 + 60.
  EXPECT_EQ(m.total_size(), 410);
  // Without 2.tar the total is 310, and 310 + 200 is still over 450. 2.tar was touched at the
  // present time and goes all the same, so a recent access changes an archive's place in the order
  // but does not protect it.
  auto refused = m.RequestSpace(200, path("huge"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "下载缓存空间不足，请稍后重试。");
  EXPECT_FALSE(m.Find(path("huge")));
  EXPECT_FALSE(m.Find(path("2")));
  EXPECT_TRUE(m.Find(path("new")));
  EXPECT_TRUE(m.Find(path("big")));

  // The transfer ends (twice: never below zero) and a minute passes: 1.tar (oldest access),
  // then "new" go.
  m.MarkInTransfer(path("1"), false);
  m.MarkInTransfer(path("1"), false);
  clock.Advance(std::chrono::seconds(60));
  // Recycling frees at least the size asked for, not just the excess. Dropping 1.tar alone would
  // fit (210 + 150 = 360), but 100 is less than 150, so "new" with its 60 goes too.
  ASSERT_TRUE(m.RequestSpace(150, path("huge")));
  EXPECT_FALSE(m.Find(path("1")));
  EXPECT_FALSE(m.Find(path("new")));
  EXPECT_TRUE(m.Find(path("big")));  // pending: never recycled
  // 310 - 160 freed + 150 granted.
  EXPECT_EQ(m.total_size(), 300);

  // Short of free space on the file system, though under the limit: recycling as well; with
  // nothing left to recycle the request is refused.
  free_space = 10;
  // 300 + 20 is well under 450, so only the 10 bytes free on the file system stand in the way. The
  // one entry left is pending.
  auto no_room = m.RequestSpace(20, path("tiny"));
  ASSERT_FALSE(no_room);
  EXPECT_FALSE(m.Find(path("tiny")));
  m.Stop();
  // One byte fits both limits, so this refusal comes from the stop.
  EXPECT_FALSE(m.RequestSpace(1, path("late")));
}

TEST(ImageDownloadCache, RemovalOfAMissingFileDropsTheEntry) {
  TempDir dir;
  Archive(dir.File("gone.tar"), 10, At(1000));
  auto m = CacheManager::Create(dir.path(), {});
  ASSERT_TRUE(m);
  // Deleted behind the manager's back, so its entry is now stale.
  fs::remove(dir.File("gone.tar"));
  EXPECT_TRUE((*m)->Remove(dir.File("gone.tar")));
  EXPECT_EQ((*m)->total_size(), 0);
  // The first removal succeeded without a file; this one fails because the entry is gone.
  auto again = (*m)->Remove(dir.File("gone.tar"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "文件不在缓存中");
}

TEST(ImageDownloadCache, FileLocksSerialiseOnePathAndLeaveTheMap) {
  TempDir dir;
  auto m = CacheManager::Create(dir.path(), {});
  ASSERT_TRUE(m);
  // `inside` counts the threads holding the lock now, `most` the highest count seen. Two holders
  // at once would make it 2.
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        // Released at the end of each pass, after the count has gone down again. The path is only
        // a key: no such file or entry is made here.
        CacheManager::FileLock lock(**m, "/same");
        int n = ++inside;
        most = std::max(most.load(), n);
        --inside;
      }
    });
  }
  // All threads must end before `most` is read and before the manager they use is destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(FileResponse, RangesOfAFile) {
  using K = http::ByteRange::Kind;
  struct Case {
    std::string header;
    K kind;
    uint64_t offset, length;
  };
  // Both ends of a range are inclusive, so 0-99 is 100 bytes. A suffix counts from the end (1000 -
  // 10 = 990), and what reaches outside the file is clipped: 900-5000 leaves 100 bytes. A start at
  // or past the end is unsatisfiable, while malformed, reversed or multiple ranges and other units
  // are ignored and give the whole file.
  std::vector<Case> cases = {
      {"", K::Whole, 0, 1000},
      {"bytes=0-99", K::Part, 0, 100},
      {"bytes=100-", K::Part, 100, 900},
      {"bytes=-10", K::Part, 990, 10},
      {"bytes=-5000", K::Part, 0, 1000},
      {"bytes=900-5000", K::Part, 900, 100},
      {"BYTES=999-999", K::Part, 999, 1},
      {"bytes=1000-", K::Unsatisfiable, 0, 0},
      {"bytes=-0", K::Unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", K::Whole, 0, 1000},
      {"bytes=5-1", K::Whole, 0, 1000},
      {"bytes=a-b", K::Whole, 0, 1000},
      {"items=0-1", K::Whole, 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = http::ParseRange(c.header, 1000);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.length, c.length);
  }
}

TEST(FileResponse, ConditionsAndEndCallback) {
  TimePoint modified = At(1700000000);
  std::string etag = http::FileETag(1000, modified);
  std::string date = http::HttpDate(modified);
  EXPECT_EQ(date, "Tue, 14 Nov 2023 22:13:20 GMT");
  TimePoint parsed;
  ASSERT_TRUE(http::ParseHttpDate(date, &parsed));
  EXPECT_EQ(parsed, modified);
  // An hour before the file's time, so the file counts as modified since then.
  std::string older = http::HttpDate(modified - std::chrono::hours(1));

  struct Case {
    std::string name;
    http::Headers headers;
    int status;
    std::string content_range;
    bool file;
  };
  // A weak tag matches in If-None-Match but not in If-Range, which needs a strong match. A failed
  // If-Range only drops the range and sends the whole file with 200; a failed If-Match or
  // If-Unmodified-Since refuses with 412.
  std::vector<Case> cases = {
      {"plain", {}, 200, "", true},
      {"range", {{"range", "bytes=10-19"}}, 206, "bytes 10-19/1000", true},
      {"past the end", {{"range", "bytes=2000-"}}, 416, "bytes */1000", false},
      {"if-none-match", {{"if-none-match", etag}}, 304, "", false},
      {"if-none-match weak", {{"if-none-match", "W/" + etag}}, 304, "", false},
      {"if-none-match other", {{"if-none-match", "\"x\""}}, 200, "", true},
      {"if-modified-since", {{"if-modified-since", date}}, 304, "", false},
      {"modified since", {{"if-modified-since", older}}, 200, "", true},
      {"if-match other", {{"if-match", "\"x\""}}, 412, "", false},
      {"if-match", {{"if-match", etag}, {"range", "bytes=0-0"}}, 206, "bytes 0-0/1000", true},
      {"unmodified since", {{"if-unmodified-since", older}}, 412, "", false},
      {"if-range current",
       {{"if-range", etag}, {"range", "bytes=5-"}},
       206,
       "bytes 5-999/1000",
       true},
      {"if-range by date",
       {{"if-range", date}, {"range", "bytes=5-"}},
       206,
       "bytes 5-999/1000",
       true},
      {"if-range stale", {{"if-range", "\"old\""}, {"range", "bytes=5-"}}, 200, "", true},
      {"if-range weak", {{"if-range", "W/" + etag}, {"range", "bytes=5-"}}, 200, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.headers = c.headers;
    int ended = 0;
    http::Response r =
        http::FileResponse(req, "/data/f.tar", 1000, modified, [&](bool) { ++ended; });
    EXPECT_EQ(r.status, c.status);
    // Stays empty when the header is absent, which is what rows with an empty content_range
    // expect.
    std::string content_range;
    for (const auto& [k, v] : r.headers)
      if (k == "Content-Range") content_range = v;
    EXPECT_EQ(content_range, c.content_range);
    EXPECT_EQ(r.file.has_value(), c.file);
    // Without a file to send, the transfer is over at once; with one, the server ends it.
    EXPECT_EQ(ended, c.file ? 0 : 1);
    if (r.file) {
      EXPECT_EQ(r.file->path, "/data/f.tar");
      // Stands in for the server ending the transfer; the count must then be exactly one.
      r.file->on_end(true);
      EXPECT_EQ(ended, 1);
    }
  }
}

}  // namespace
}  // namespace tamri
