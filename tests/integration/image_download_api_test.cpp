// The image download routes end to end: a real registry (docker-registry with TLS and
// htpasswd), the service on a test database, archives pulled by the workers into a throwaway
// cache directory, read back by skopeo and over HTTP with byte ranges.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "clients/registry/client.h"
#include "clients/registry/digest.h"
#include "core/strings.h"
#include "core/util.h"
#include "db/db.h"
#include "services/artifact/artifact_service.h"
#include "services/build/build_store.h"
#include "services/imagedownload/imagedownload_service.h"
#include "services/task/task_store.h"
#include "support/api_harness.h"
#include "support/registry_fixture.h"
#include "support/test_support.h"
#include "support/yum_fixture.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;
namespace rc = registry_client;
using testing::ApiHarness;
using testing::ApiResult;
using testing::RegistryFixture;
using testing::TestImage;

// Takes a digest to the form the routes expect in `sha256`; its first eight characters also appear
// in the archive's file name.
std::string Hex(const std::string& digest) { return std::string(rc::DigestHex(digest)); }

// Real time plus an offset, so archives can be aged without sleeping. The offset is atomic because
// service threads may read the clock while a test moves it.
class SettableClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now() + offset_.load(); }
  // Offsets add up: two calls with 61 s put the clock 122 s ahead. The load and the store are
  // separate steps, so only one thread may advance.
  void Advance(std::chrono::seconds s) { offset_ = offset_.load() + s; }

 private:
  std::atomic<std::chrono::seconds> offset_{std::chrono::seconds(0)};
};

// Real clients (NewClient with its probes) whose pulls are counted and can be held at a gate
// (a held pull still ends when its stop token is raised).
class GatedClients : public rc::ClientFactory {
 public:
  // A failure of the real factory is passed on unchanged. Each wrapper keeps a raw pointer to this
  // factory for the gate and the counter, so the factory must outlive its clients.
  Result<std::unique_ptr<rc::Client>> NewClient(const rc::RegistryAuth& auth) const override {
    auto inner = real_->NewClient(auth);
    if (!inner) return Fail(inner.error());
    return std::unique_ptr<rc::Client>(new Gated(this, std::move(*inner)));
  }
  // Holds pulls that reach the gate from now on; one that has already passed it runs to its end.
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  // The flag changes under the mutex so that a waiter cannot miss it between its check and its
  // sleep. The lock is dropped before the notification so that woken pulls can take it at once.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Counts pulls begun, including those held at the gate and those that fail later.
  int pulls() const { return pulls_.load(); }

 private:
  class Gated : public rc::Client {
   public:
    Gated(const GatedClients* f, std::unique_ptr<rc::Client> inner)
        : f_(f), inner_(std::move(inner)) {}
    // An empty stop token can never be raised, so a pull started this way leaves a closed gate
    // only through Open().
    Result<void> PullAndSaveImage(const rc::ImageInfo& info, const std::string& path) override {
      return PullAndSaveImage(info, path, {});
    }
    Result<void> PullAndSaveImage(const rc::ImageInfo& info, const std::string& path,
                                  std::stop_token stop) override {
      // Counted before the gate, so a pull that is stopped while waiting still shows in pulls().
      ++f_->pulls_;
      {
        std::unique_lock lock(f_->mu_);
        // The wait returns the predicate's value: false only when a stop is requested while the
        // gate is closed. With the gate open the pull goes on even if a stop was requested, and
        // the inner client gets the same token.
        if (!f_->cv_.wait(lock, stop, [&] { return f_->open_; }))
          return Fail("pull stopped at the gate");
      }
      // Runs after the gate's lock is released, so several pulls can proceed together and Open()
      // or Close() never waits for a transfer.
      return inner_->PullAndSaveImage(info, path, stop);
    }
    // This and the calls below bypass the gate, so size and manifest lookups still answer while
    // pulls are held.
    Result<int64_t> GetImageSize(const rc::ImageInfo& i) override {
      return inner_->GetImageSize(i);
    }
    Result<rc::Manifest> GetImageManifest(const rc::ImageInfo& i) override {
      return inner_->GetImageManifest(i);
    }
    Result<rc::ConfigFile> GetImageConfig(const rc::ImageInfo& i) override {
      return inner_->GetImageConfig(i);
    }
    Result<std::string> GetRawImageManifest(const rc::ImageInfo& i) override {
      return inner_->GetRawImageManifest(i);
    }
    Result<std::string> GetRawImageConfig(const rc::ImageInfo& i) override {
      return inner_->GetRawImageConfig(i);
    }
    Result<std::string> GetRawManifestList(const rc::ImageInfo& i) override {
      return inner_->GetRawManifestList(i);
    }
    Result<rc::TagUpdateResult> UpdateTag(const rc::ImageInfo& i,
                                          const std::vector<std::string>& add,
                                          const std::vector<std::string>& remove) override {
      return inner_->UpdateTag(i, add, remove);
    }
    Result<void> DeleteManifestArtifact(const rc::ImageInfo& i) override {
      return inner_->DeleteManifestArtifact(i);
    }
    Result<bool> CheckArtifactExists(const rc::ImageInfo& i) override {
      return inner_->CheckArtifactExists(i);
    }
    Result<std::vector<std::string>> ListTags(const rc::ImageInfo& i) override {
      return inner_->ListTags(i);
    }

   private:
    const GatedClients* f_;
    std::unique_ptr<rc::Client> inner_;
  };

  std::shared_ptr<rc::ClientFactory> real_ = rc::NewClientFactory();
  // Mutable, like the condition variable and the counter, because NewClient is const and its
  // clients reach them through a const pointer.
  mutable std::mutex mu_;
  // The `_any` variant is needed for the wait that takes a stop token.
  mutable std::condition_variable_any cv_;
  bool open_ = true;
  mutable std::atomic<int> pulls_{0};
};

// The images and their registry are built once for the suite, while the harness, the cache
// directory, the clock and the gate are new for each test. A test calls Start() and usually
// AddRegistry() before it requests images.
class ImageDownloadApiTest : public ::testing::Test {
 protected:
  struct Images {
    RegistryFixture registry;
    // Past 4 MiB a layer takes the client's second-thread path; the archive is about 10 MiB.
    TestImage app = TestImage::Make(false, 2, 5 << 20);
    // About 2 MiB, which is more than the 1 MiB the recycling test leaves free beside `app`.
    TestImage mid = TestImage::Make(true, 1, 2 << 20);
    // Three small images of different sizes, so that each has its own digest and therefore its own
    // archive name.
    TestImage q1 = TestImage::Make(false, 1, 20000);
    TestImage q2 = TestImage::Make(false, 1, 20001);
    TestImage q3 = TestImage::Make(false, 1, 20002);
    TestImage tool = TestImage::Make(true, 1, 30000);
    TestImage broken = TestImage::Make(false, 1, 40000);
    Images() {
      app.Push(registry, "proj/app", "v1");
      mid.Push(registry, "proj/mid", "v1");
      q1.Push(registry, "proj/q1", "v1");
      q2.Push(registry, "proj/q2", "v1");
      q3.Push(registry, "proj/q3", "v1");
      tool.Push(registry, "proj/team/tool", "1.0");
      broken.Push(registry, "proj/broken", "v1");
      // Done after the push, since it is the registry's stored copy that is damaged. The manifest
      // still names the original digest, so the mismatch shows only when the layer is pulled.
      registry.CorruptBlob(rc::Sha256Digest(broken.layers[0]));
    }
  };
  static inline Images* s_ = nullptr;
  // Without Postgres the pointer stays null, and no registry is started or filled for tests that
  // cannot run.
  static void SetUpTestSuite() {
    if (testing::HavePostgres()) s_ = new Images();
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }

  // The environment variable is set before the harness and, in Start(), the service are built, so
  // both see this test's own directory.
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    // The cache directory sits one level inside `outer_`, so that a name leaving it would show.
    outer_ = std::make_unique<testing::TempDir>();
    // Only a path at this point; a test that wants files there before the service starts creates
    // the directory itself.
    tar_dir_ = outer_->File("cache/tar_cache");
    setenv("TAMRI_CACHE_DIR", outer_->File("cache").c_str(), 1);
    h_ = std::make_unique<ApiHarness>();
  }
  // The service is stopped before the harness it works with goes away. The null check covers tests
  // that never called Start(), and the variable is removed so that the next test does not inherit
  // a deleted directory.
  void TearDown() override {
    if (service_) (void)service_->Stop();
    service_.reset();
    h_.reset();
    unsetenv("TAMRI_CACHE_DIR");
  }

  // The service under test, launched, with the gated real clients.
  void Start(imagedownload::ImageDownloadOptions options = {}) {
    // A second call replaces the service over the same cache directory. The gate, the pull count
    // and the clock's offset carry over, because they belong to the fixture.
    service_ = std::make_shared<imagedownload::ImageDownloadService>(clients_, &clock_, options);
    ASSERT_TRUE(service_->Init());
    ASSERT_TRUE(service_->Launch());
  }
  // Kept apart from Start() so that a test can also see the routes answer with no registry
  // configured. The project matches the `project=proj` in the requests.
  void AddRegistry() {
    auto r = h_->Post("/api/v1/registry/create",
                      {{"url", s_->registry.url()},
                       {"username", s_->registry.user()},
                       {"password", s_->registry.password()},
                       {"publish_project", "proj"},
                       {"ssl_verify", true}},
                      h_->admin_token);
    ASSERT_EQ(r.code(), 0) << r.raw;
  }

  ApiResult Get(const std::string& path, const httpclient::Headers& headers = {}) {
    return h_->Call("GET", "/api/v1/image_download" + path, "", h_->admin_token, headers);
  }
  ApiResult Specified(const std::string& repo, const std::string& tag, const TestImage& img,
                      const std::string& arch = "x86_64") {
    // Escaping keeps a repository such as "team/tool" a single query value.
    return Get(fmt::format("/specified?arch={}&project=proj&repo={}&tag={}&sha256={}",
                           QueryEscape(arch), QueryEscape(repo), QueryEscape(tag),
                           Hex(img.digest)));
  }
  // The file name a successful request answers.
  std::string Requested(const ApiResult& r) {
    EXPECT_EQ(r.code(), 0) << r.raw;
    // Returns early because converting a missing `file_name` to a string would throw and hide the
    // failure just recorded.
    if (r.code() != 0) return "";
    EXPECT_EQ(r.body["data"]["message"], "已提交下载任务");
    return r.body["data"]["file_name"];
  }
  ApiResult Status(const std::string& name) { return Get("/status?filename=" + QueryEscape(name)); }
  ApiResult Download(const std::string& name, const httpclient::Headers& headers = {}) {
    return Get("/download?filename=" + QueryEscape(name), headers);
  }
  // Polls the status route until it answers `code` (and, for code 0, `status`).
  void WaitFor(const std::string& name, int code, int status = 0) {
    // Uses the steady clock, so advancing the fixture's clock does not shorten the 60 s limit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ApiResult r;
    while (std::chrono::steady_clock::now() < deadline) {
      r = Status(name);
      // A code other than 0 is enough by itself. With code 0 the state must match too: 1 is
      // waiting, 2 downloading and 3 complete.
      if (r.code() == code && (code != 0 || r.body["data"]["status"] == status)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Ends only this helper; the calling test continues with the failure recorded.
    FAIL() << name << ": " << r.raw;
  }
  std::string Header(const ApiResult& r, const std::string& name) { return r.resp.Header(name); }
  // The archives in the tar directory; anything else under the directory around the cache
  // directory fails the test.
  std::vector<std::string> Archives() {
    // Partial files are listed as well, so comparing the result with the expected names also
    // proves that no leftovers remain.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(outer_->path())) {
      std::string rel = fs::relative(e.path(), outer_->path()).string();
      if (rel == "cache" || rel == "cache/tar_cache") continue;
      if (rel.starts_with("cache/tar_cache/"))
        out.push_back(rel.substr(16));
      else
        ADD_FAILURE() << "outside the tar directory: " << rel;
    }
    // Directory iteration has no defined order.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<testing::TempDir> outer_;
  // Separate from `outer_`, so a test's own files do not count as strays in Archives().
  testing::TempDir work_;
  std::string tar_dir_;
  std::unique_ptr<ApiHarness> h_;
  std::shared_ptr<GatedClients> clients_ = std::make_shared<GatedClients>();
  SettableClock clock_;
  std::shared_ptr<imagedownload::ImageDownloadService> service_;
};

TEST_F(ImageDownloadApiTest, RequestsForOneImageShareOnePullAndItsArchive) {
  Start();
  AddRegistry();
  // With the gate closed the first pull cannot finish, so both requests have to meet while the
  // image is still unfinished.
  clients_->Close();
  auto first = std::async(std::launch::async, [&] { return Specified("app", "v1", s_->app); });
  auto second = std::async(std::launch::async, [&] { return Specified("app", "v1", s_->app); });
  std::string name = Requested(first.get());
  EXPECT_EQ(Requested(second.get()), name);
  // The name is made of repository, tag, the digest's first eight hex digits and architecture.
  EXPECT_EQ(name, fmt::format("app_v1_{}_x86_64.tar", Hex(s_->app.digest).substr(0, 8)));
  clients_->Open();
  WaitFor(name, 0, 3);
  EXPECT_EQ(Status(name).body["data"]["message"], "下载已完成");
  // Later requests find the archive.
  EXPECT_EQ(Requested(Specified("app", "v1", s_->app)), name);
  // Three requests, one pull: two joined the same download and the third found the finished
  // archive.
  EXPECT_EQ(clients_->pulls(), 1);
  EXPECT_EQ(Archives(), std::vector<std::string>{name});

  ApiResult r = Download(name);
  ASSERT_EQ(r.status, 200);
  std::string stored = testing::ReadFile(tar_dir_ + "/" + name);
  EXPECT_EQ(r.resp.body, stored);
  EXPECT_EQ(Header(r, "Content-Length"), std::to_string(stored.size()));
  EXPECT_EQ(Header(r, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(Header(r, "Content-Disposition"), "attachment; filename=" + name);
  EXPECT_EQ(Header(r, "Content-Transfer-Encoding"), "binary");
  EXPECT_EQ(Header(r, "Content-Description"), "File Transfer");
  EXPECT_EQ(Header(r, "X-Status-Code"), "0");
  EXPECT_EQ(Header(r, "X-Message"), "success");
  EXPECT_EQ(Header(r, "Accept-Ranges"), "bytes");

  // The archive as served is an image skopeo reads, its layers the registry's blobs.
  std::string copy = work_.File("served.tar");
  testing::WriteFile(copy, r.resp.body);
  std::string inspected = work_.File("inspect.json");
  testing::RunCommand(fmt::format("skopeo inspect 'docker-archive:{}' > '{}'", copy, inspected));
  auto inspect = nlohmann::json::parse(testing::ReadFile(inspected));
  EXPECT_EQ(inspect["Architecture"], "amd64");
  ASSERT_EQ(inspect["Layers"].size(), s_->app.layers.size());
  std::string x = work_.File("x");
  fs::create_directories(x);
  testing::RunCommand(fmt::format("tar -xf '{}' -C '{}'", copy, x));
  for (const auto& layer : s_->app.layers) {
    std::string digest = rc::Sha256Digest(layer);
    // Layers are compared with the registry's stored blobs byte for byte, so repacking or
    // recompressing them on the way would fail here.
    EXPECT_EQ(testing::ReadFile(x + "/" + Hex(digest) + ".tar.gz"),
              testing::ReadFile(s_->registry.BlobPath(digest)));
  }
}

// One worker and one queue place make each state reproducible: q1 is held in the worker, q2 fills
// the queue, and q3 finds no room.
TEST_F(ImageDownloadApiTest, StatusAndDownloadFollowEachStateAndAFullQueueIsRefused) {
  Start({.workers = 1, .queue_capacity = 1});
  AddRegistry();
  clients_->Close();
  std::string q1 = Requested(Specified("q1", "v1", s_->q1));
  WaitFor(q1, 0, 2);  // the one worker holds it
  // Must follow the wait above: until the worker takes q1, it occupies the only queue place and q2
  // would be refused.
  std::string q2 = Requested(Specified("q2", "v1", s_->q2));

  ApiResult pending = Status(q2);
  EXPECT_EQ(pending.body["data"], (nlohmann::json{{"message", "等待下载中"}, {"status", 1}}));
  ApiResult downloading = Status(q1);
  EXPECT_EQ(downloading.body["data"], (nlohmann::json{{"message", "下载中"}, {"status", 2}}));
  EXPECT_EQ(Download(q2).code(), -5);
  EXPECT_EQ(Download(q2).error(), "文件尚未准备就绪，当前状态: pending");
  EXPECT_EQ(Download(q1).error(), "文件尚未准备就绪，当前状态: downloading");

  // The queue holds q2; a third image is turned away and leaves no entry.
  ApiResult full = Specified("q3", "v1", s_->q3);
  EXPECT_EQ(full.code(), -4);
  EXPECT_EQ(full.error(), "下载镜像失败: 下载请求过多，请稍后再试");
  // A refused request answers no file name, so the name q3 would have had is built by hand to show
  // that it is unknown.
  std::string q3 = fmt::format("q3_v1_{}_x86_64.tar", Hex(s_->q3.digest).substr(0, 8));
  EXPECT_EQ(Status(q3).code(), -3);
  EXPECT_EQ(Status(q3).error(), "文件名找不到");

  clients_->Open();
  WaitFor(q1, 0, 3);
  WaitFor(q2, 0, 3);
  EXPECT_EQ(Status(q2).body["data"]["message"], "下载已完成");

  ApiResult missing = Download("nothing_v1_00000000_x86_64.tar");
  EXPECT_EQ(missing.code(), -3);
  EXPECT_EQ(missing.error(), "文件不存在或已被清理: 文件不存在或已被清理");
  EXPECT_EQ(Status("nothing.tar").error(), "文件名找不到");
  // An empty or absent name is an invalid request (the two checks here), while a well-formed
  // unknown one is merely not found.
  EXPECT_EQ(Status("").error(), "无效的请求参数");
  EXPECT_EQ(Get("/status").error(), "无效的请求参数");
}

TEST_F(ImageDownloadApiTest, AFailedPullLeavesNoEntryAndNoFile) {
  Start();
  AddRegistry();
  // The manifest is intact, so the size is known and room reserved; a layer does not match its
  // digest, so the pull fails.
  std::string name = Requested(Specified("broken", "v1", s_->broken));
  // The status route answers -3 once the entry is gone; until then the download is still reported
  // with code 0.
  WaitFor(name, -3);
  EXPECT_TRUE(Archives().empty());
  // A new request starts over.
  EXPECT_EQ(Requested(Specified("broken", "v1", s_->broken)), name);
  WaitFor(name, -3);
  // Two requests, two pulls: the failure is not remembered against the image.
  EXPECT_EQ(clients_->pulls(), 2);

  // An image the registry does not have fails before anything is reserved.
  ApiResult absent = Get(fmt::format(
      "/specified?arch=x86_64&project=proj&repo=nothing&tag=v1&sha256={}", std::string(64, 'a')));
  EXPECT_EQ(absent.error(), "下载镜像失败: 无法获取镜像大小，请检查镜像是否存在");
}

TEST_F(ImageDownloadApiTest, NamesThatWouldLeaveTheCacheDirectoryAreRefused) {
  Start();
  AddRegistry();
  std::string sha = Hex(s_->q1.digest);
  // Repository, tag, architecture and digest all go into the file name, so each is tried with a
  // path in it. The last two cases are a digest of seven digits, one short of what the name uses,
  // and an empty architecture.
  for (const std::string& query : {
           fmt::format("arch=x86_64&project=proj&repo=..%2F..%2Fq1&tag=v1&sha256={}", sha),
           fmt::format("arch=x86_64&project=proj&repo=q1&tag=..%2F..%2Fv1&sha256={}", sha),
           fmt::format("arch=..%2F..%2Fx&project=proj&repo=q1&tag=v1&sha256={}", sha),
           std::string("arch=x86_64&project=proj&repo=q1&tag=v1&sha256=..%2F..%2F..%2Faa"),
           std::string("arch=x86_64&project=proj&repo=q1&tag=v1&sha256=0123456"),
           fmt::format("arch=&project=proj&repo=q1&tag=v1&sha256={}", sha),
       }) {
    SCOPED_TRACE(query);
    ApiResult r = Get("/specified?" + query);
    EXPECT_EQ(r.code(), -1);
    EXPECT_EQ(r.error(), "无效的请求参数");
  }
  // These names go into the URL unescaped, so "%2Fetc%2Fpasswd" reaches the route as
  // "/etc/passwd".
  for (std::string name : {"..", "../tar_cache/x.tar", "a/b.tar", "%2Fetc%2Fpasswd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Get("/status?filename=" + name).error(), "无效的请求参数");
    EXPECT_EQ(Get("/download?filename=" + name).error(), "无效的请求参数");
  }
  EXPECT_EQ(clients_->pulls(), 0);

  // A repository with "/" is a legitimate name; its archive sits directly in the directory.
  std::string name = Requested(Specified("team/tool", "1.0", s_->tool));
  // The "/" of the repository becomes "_" in the archive's name, which keeps the directory flat.
  EXPECT_EQ(name, fmt::format("team_tool_1.0_{}_x86_64.tar", Hex(s_->tool.digest).substr(0, 8)));
  WaitFor(name, 0, 3);
  EXPECT_EQ(Archives(), std::vector<std::string>{name});
}

TEST_F(ImageDownloadApiTest, ArchivesOnDiskServeAtStartAndPartialOnesAreDropped) {
  // The files must exist before Start(), because this test is about what the service finds when it
  // launches.
  fs::create_directories(tar_dir_);
  std::string old_bytes = testing::RandomBytes(300000, 7);
  testing::WriteFile(tar_dir_ + "/old_v1_01234567_x86_64.tar", old_bytes);
  testing::WriteFile(tar_dir_ + "/cut_v1_01234567_x86_64.tar.0a1b2c3d.partial", "half an archive");
  Start();
  EXPECT_FALSE(fs::exists(tar_dir_ + "/cut_v1_01234567_x86_64.tar.0a1b2c3d.partial"));
  EXPECT_EQ(Status("cut_v1_01234567_x86_64.tar.0a1b2c3d.partial").code(), -3);
  EXPECT_EQ(Download("cut_v1_01234567_x86_64.tar.0a1b2c3d.partial").code(), -3);
  // Complete without any pull or registry: the file on disk is enough.
  EXPECT_EQ(Status("old_v1_01234567_x86_64.tar").body["data"]["status"], 3);
  EXPECT_EQ(Download("old_v1_01234567_x86_64.tar").resp.body, old_bytes);

  // A pull cut off by the service's stop leaves neither an entry nor a file, and the next
  // start serves only whole archives.
  AddRegistry();
  clients_->Close();
  std::string name = Requested(Specified("q1", "v1", s_->q1));
  WaitFor(name, 0, 2);
  // Depending on the number of workers, q2 is now waiting or held at the gate too; in either case
  // the stop has to remove its entry.
  std::string queued = Requested(Specified("q2", "v1", s_->q2));
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(service_->Stop());
  // The gate is still closed, so a quick stop shows that the stop token reached the held pull.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  EXPECT_EQ(Status(name).code(), -3);
  EXPECT_EQ(Status(queued).code(), -3);
  EXPECT_EQ(Archives(), std::vector<std::string>{"old_v1_01234567_x86_64.tar"});
  clients_->Open();
  // A new service over the same directory; the finished archive must be found again.
  Start();
  EXPECT_EQ(Status("old_v1_01234567_x86_64.tar").body["data"]["status"], 3);
}

TEST_F(ImageDownloadApiTest, RangesAndResumedTransfersGiveTheSameBytes) {
  Start();
  AddRegistry();
  std::string name = Requested(Specified("app", "v1", s_->app));
  WaitFor(name, 0, 3);
  std::string stored = testing::ReadFile(tar_dir_ + "/" + name);
  std::string size = std::to_string(stored.size());

  // Both ends of a range are inclusive, so 100-199 is 100 bytes starting at offset 100.
  ApiResult part = Download(name, {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.resp.body, stored.substr(100, 100));
  EXPECT_EQ(Header(part, "Content-Range"), "bytes 100-199/" + size);
  EXPECT_EQ(Header(part, "Content-Length"), "100");
  // A range without a start means the last 1000 bytes.
  ApiResult tail = Download(name, {{"Range", "bytes=-1000"}});
  EXPECT_EQ(tail.resp.body, stored.substr(stored.size() - 1000));
  // The last valid offset is size - 1, so a range that starts at `size` cannot be satisfied.
  ApiResult past = Download(name, {{"Range", "bytes=" + size + "-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(Header(past, "Content-Range"), "bytes */" + size);
  // The tag comes from the partial answer, so this also shows that it identifies the whole file
  // and not the range.
  ApiResult same = Download(name, {{"If-None-Match", Header(part, "ETag")}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.resp.body.empty());

  // curl resumes a transfer cut after 3 MB where its file ends.
  std::string out = work_.File("resumed.tar");
  // 3 << 20 is 3145728 bytes, well short of the roughly 10 MiB archive. `-C -` makes curl take its
  // starting offset from this file's length.
  testing::WriteFile(out, stored.substr(0, 3 << 20));
  testing::RunCommand(fmt::format(
      "curl -sS --fail -C - -b 'token={}' -o '{}' '{}/api/v1/image_download/download?filename={}'",
      h_->admin_token, out, h_->base_url(), name));
  // Compared as a boolean so that a mismatch does not print megabytes of archive.
  EXPECT_TRUE(testing::ReadFile(out) == stored);
}

// A client that asks for a file and then reads nothing, holding the transfer open.
class StalledReader {
 public:
  StalledReader(const std::string& base_url, const std::string& path, const std::string& token) {
    // Expects the base URL to end in the port, which is read from after the last colon.
    int port = std::stoi(base_url.substr(base_url.rfind(':') + 1));
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    // Set before connecting, because the receive window is negotiated from it. A small buffer
    // keeps the kernel from absorbing much of the archive, so the server stays in mid-transfer.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
    std::string req =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: token={}\r\n\r\n", path, token);
    if (send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size()))
      throw std::runtime_error("send");
    char buf[256];
    // One read of at most 256 bytes, enough for the status line; everything after it is left
    // unread.
    ssize_t n = recv(fd_, buf, sizeof buf, 0);  // the answer has begun
    head_ = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  ~StalledReader() { Close(); }
  // May be called early and again by the destructor: `fd_` becomes -1 after the first close.
  void Close() {
    if (fd_ >= 0) {
      // Reset rather than finish: the server's next write fails.
      linger l{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(fd_);
      fd_ = -1;
    }
  }
  const std::string& head() const { return head_; }

 private:
  int fd_ = -1;
  std::string head_;
};

TEST_F(ImageDownloadApiTest, RecyclingSparesYoungArchivesAndArchivesInTransfer) {
  // Room for the ~10 MiB archive and 1 MiB more: the 2 MiB image needs it recycled.
  Start({.max_cache_size = s_->app.Size() + (1 << 20)});
  AddRegistry();
  std::string app = Requested(Specified("app", "v1", s_->app));
  WaitFor(app, 0, 3);
  std::string refusal =
      "下载镜像失败: 下载缓存空间不足，请稍后重试: 下载缓存空间不足，请稍后重试。";
  // Completed just now: too young.
  EXPECT_EQ(Specified("mid", "v1", s_->mid).error(), refusal);

  // Whole and partial transfers end and release the file.
  EXPECT_EQ(Download(app).status, 200);
  EXPECT_EQ(Download(app, {{"Range", "bytes=0-9"}}).status, 206);
  // A client in the middle of a transfer keeps it, however old.
  clock_.Advance(std::chrono::seconds(61));
  auto reader = std::make_unique<StalledReader>(
      h_->base_url(), "/api/v1/image_download/download?filename=" + app, h_->admin_token);
  // The transfer must be under way before the next request, or the refusal would prove nothing.
  ASSERT_TRUE(reader->head().starts_with("HTTP/1.1 200")) << reader->head();
  EXPECT_EQ(Specified("mid", "v1", s_->mid).error(), refusal);
  EXPECT_TRUE(fs::exists(tar_dir_ + "/" + app));

  // The client goes away: the archive can go.
  reader->Close();
  ApiResult granted;
  // The server notices the reset only when it next writes, so the request is retried for about 10
  // s (200 times 50 ms).
  for (int i = 0; i < 200; ++i) {
    granted = Specified("mid", "v1", s_->mid);
    if (granted.code() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string mid = Requested(granted);
  // Making room removes both the entry and the file.
  EXPECT_EQ(Status(app).code(), -3);
  EXPECT_FALSE(fs::exists(tar_dir_ + "/" + app));
  WaitFor(mid, 0, 3);
}

TEST_F(ImageDownloadApiTest, LatestSuccessfulImageOfABuild) {
  Start();
  // The build: an older successful task whose image is recorded for x86_64, and a newer one
  // that failed.
  build::BuildDAO b;
  b.CreatorUUID = h_->admin_uuid;
  b.BuildType = 1;
  b.BuildName = "app";
  b.Architectures = {"x86_64", "aarch64"};
  b.ImageProject = "proj";
  b.ImageRepo = "app";
  b.ImageTag = "v1";
  ASSERT_TRUE(build::StoreCreateBuild(*db::DB(), b));
  task::TaskDAO ok{
      .UUID = GenerateUUID(), .TaskStatus = 3, .TriggerID = h_->admin_uuid, .BuildID = b.ID};
  ASSERT_TRUE(task::StoreCreateTask(*db::DB(), ok));
  // Keeps the two creation times apart, so that the failed task is clearly the newer one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  task::TaskDAO failed{
      .UUID = GenerateUUID(), .TaskStatus = 4, .TriggerID = h_->admin_uuid, .BuildID = b.ID};
  ASSERT_TRUE(task::StoreCreateTask(*db::DB(), failed));
  artifact::ArtifactDetailDAO detail;
  // The build also lists aarch64, but an image is recorded for x86_64 alone; the aarch64 request
  // below relies on that.
  detail.Architecture = "x86_64";
  ASSERT_TRUE(artifact::CreateArtifact(Hex(s_->app.digest), ok.UUID, std::string(64, 'f'), detail));

  std::string latest = fmt::format("/latest?build_id={}&arch=x86_64", b.ID);
  // Without a registry nothing is queued.
  EXPECT_EQ(Get(latest).error(),
            "下载镜像失败: 获取镜像信息失败，请检查构建是否存在或构建是否成功");
  EXPECT_EQ(Specified("app", "v1", s_->app).error(), "下载镜像失败: 获取镜像仓库信息失败");
  AddRegistry();

  std::string name = Requested(Get(latest));
  // The digest in the name shows that the older successful task was chosen, past the newer failed
  // one.
  EXPECT_EQ(name, fmt::format("app_v1_{}_x86_64.tar", Hex(s_->app.digest).substr(0, 8)));
  WaitFor(name, 0, 3);
  EXPECT_EQ(Download(name).resp.body, testing::ReadFile(tar_dir_ + "/" + name));
  std::string inspected = work_.File("inspect.json");
  testing::RunCommand(
      fmt::format("skopeo inspect 'docker-archive:{}/{}' > '{}'", tar_dir_, name, inspected));
  auto inspect = nlohmann::json::parse(testing::ReadFile(inspected));
  EXPECT_EQ(inspect["Layers"].size(), s_->app.layers.size());

  struct Case {
    std::string query;
    int code;
    std::string error;
  };
  std::string not_found = "下载镜像失败: 获取镜像信息失败，请检查构建是否存在或构建是否成功";
  // Well-formed requests that match no image answer -4; a zero or non-numeric id or a missing
  // architecture is rejected as a parameter error, -1.
  for (const auto& c : std::vector<Case>{
           {fmt::format("build_id={}&arch=aarch64", b.ID), -4, not_found},
           {"build_id=999999&arch=x86_64", -4, not_found},
           {"build_id=0&arch=x86_64", -1, "无效的请求参数"},
           {fmt::format("build_id={}", b.ID), -1, "无效的请求参数"},
           {"build_id=x&arch=x86_64", -1, "无效的请求参数"},
       }) {
    SCOPED_TRACE(c.query);
    ApiResult r = Get("/latest?" + c.query);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.error(), c.error);
  }
  // A session is needed.
  EXPECT_EQ(h_->Call("GET", "/api/v1/image_download" + latest).code(), -2);
  // Only the granted request pulled; neither the two made without a registry nor the refused ones
  // reached a client's pull.
  EXPECT_EQ(clients_->pulls(), 1);
}

}  // namespace
}  // namespace tamri
