// Download requests, the pull workers, the operations behind the routes and the service.
#include "services/imagedownload/imagedownload_service.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/util.h"
#include "services/artifact/artifact_service.h"
#include "services/build/build_service.h"
#include "services/registry/registry_service.h"
#include "services/task/task_service.h"

namespace tamri::imagedownload {
namespace fs = std::filesystem;
namespace rc = registry_client;

namespace {

// Produces image archives in a size-limited disk cache and backs the status and download routes. A
// request names the archive, asks the registry for its size, reserves room under a per-file lock
// and queues a task; a worker then pulls into a temporary file, renames it and completes the
// entry. The archive path is the key that links request, task, cache entry and route. Free
// functions reach the downloader through Current(), which Init publishes, so Init has to come
// before Launch starts the threads; Stop ends the workers before the cache loop they depend on.
const Log& L() {
  static const Log log = NewLogger("imagedownload");
  return log;
}

// One queued pull.
struct downloadTask {
  rc::RegistryAuth Auth;
  rc::ImageInfo Image;
  std::string OutPath;
  int64_t ImageSize = 0;
};

std::string FormatImage(const rc::ImageInfo& i) {
  return fmt::format("{{Project:{} Repo:{} Tag:{} Digest:{}}}", i.Project, i.Repo, i.Tag, i.Digest);
}

// [A-Za-z0-9][A-Za-z0-9_.-]*
bool SafeNamePart(std::string_view s) {
  // The stricter first character rules out "..", hidden files and names that start with a dash.
  // The cast matters because isalnum is undefined for negative char values, which bytes of UTF-8
  // text can be.
  if (s.empty() || !std::isalnum(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
      return false;
  return true;
}

// Paths serve as cache keys and are compared as text, so they are normalised to one spelling:
// "/download_cache/" and "tar_cache" give "/download_cache/tar_cache". Normalising keeps a
// trailing slash, hence the loop, which leaves a lone "/" intact.
std::string JoinDir(const std::string& dir, std::string_view name) {
  std::string out = (fs::path(dir) / fs::path(name)).lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

// Shared by the service, the free functions and the worker threads. mu guards tasks and workers
// only; the cache does its own locking.
struct ImageDownloadService::Downloader {
  CacheDirs dirs;
  std::shared_ptr<CacheManager> cache;
  std::shared_ptr<rc::ClientFactory> clients;
  ImageDownloadOptions options;

  std::mutex mu;
  // The _any variant is needed because its wait accepts a stop_token, so a stop request wakes an
  // idle worker.
  std::condition_variable_any cv;
  std::deque<downloadTask> tasks;
  // Declared last so that it is destroyed first: the jthreads are joined while the queue, mutex
  // and cache they use still exist.
  std::vector<std::jthread> workers;

  Result<std::unique_ptr<rc::Client>> NewClient(const rc::RegistryAuth& auth) const {
    if (!clients) return Fail("未配置镜像仓库客户端");
    return clients->NewClient(auth);
  }

  // Offers a task without waiting; false when the queue is full.
  bool TryQueue(downloadTask task) {
    {
      std::lock_guard lock(mu);
      // Refusing instead of waiting keeps an HTTP request from hanging on a long pull; the caller
      // must then undo its reservation.
      if (tasks.size() >= options.queue_capacity) return false;
      tasks.push_back(std::move(task));
    }
    cv.notify_one();
    return true;
  }

  // Does nothing while workers exist. The threads capture a raw this, so the Downloader must
  // outlive them, which StopWorkers ensures by joining.
  void StartWorkers() {
    std::lock_guard lock(mu);
    if (!workers.empty()) return;
    for (size_t i = 0; i < options.workers; ++i)
      workers.emplace_back([this, i](std::stop_token st) { Work(static_cast<int>(i), st); });
    L().Infof("启动 {} 个下载工作协程", options.workers);
  }

  void StopWorkers() {
    std::vector<std::jthread> running;
    {
      // The threads are moved out so that the join happens without mu; workers need mu to leave
      // their wait, and joining under it would deadlock. It also makes a second call find nothing
      // to join.
      std::lock_guard lock(mu);
      running.swap(workers);
    }
    for (auto& w : running) w.request_stop();
    cv.notify_all();
    running.clear();  // joins
    // Tasks still queued are dropped with their reservations.
    std::deque<downloadTask> left;
    {
      std::lock_guard lock(mu);
      left.swap(tasks);
    }
    for (const auto& t : left) (void)cache->Remove(t.OutPath);
  }

  void Work(int id, std::stop_token st) {
    while (true) {
      downloadTask task;
      {
        std::unique_lock lock(mu);
        // Returns false only when a stop was requested and the queue is empty; with tasks left it
        // returns true even after a stop.
        if (!cv.wait(lock, st, [&] { return !tasks.empty(); })) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      Run(id, task, st);
      // Because of that, a stopping worker would otherwise go on to drain the whole queue. It ends
      // after its current task and StopWorkers drops the rest.
      if (st.stop_requested()) return;
    }
  }

  // Each failure removes the entry instead of marking it Failed. A status poll then reports "not
  // found", and a new request can start over, whereas Touch would treat a kept entry as already
  // requested.
  void Run(int id, const downloadTask& task, std::stop_token st) {
    cache->SetStatus(task.OutPath, CacheItemStatus::Downloading);
    auto client = NewClient(task.Auth);
    if (!client) {
      L().Warnf("创建 registry client 失败: {}", client.error());
      (void)cache->Remove(task.OutPath);
      return;
    }
    // Written under a temporary name and renamed once whole, so that a cut-off pull never
    // looks like an archive.
    auto suffix = GenerateRandomString(8);
    // For "app.tar" this gives something like "app.tar.Ab12Cd34.partial". It sits beside the
    // target, so the rename stays on one file system, and it does not end in ".tar", the ending
    // loaded as a finished archive at start.
    std::string partial =
        fmt::format("{}.{}{}", task.OutPath, suffix ? *suffix : "0", kPartialSuffix);
    auto pulled = (*client)->PullAndSaveImage(task.Image, partial, st);
    std::error_code ec;
    if (pulled) fs::rename(partial, task.OutPath, ec);
    if (!pulled || ec) {
      // The message is built before the cleanup below, which reuses ec and would overwrite the
      // rename error.
      Error e =
          pulled ? Error(fmt::format("rename {}: {}", partial, ec.message())) : pulled.error();
      L().Errorf("通过 registry client 拉取并保存镜像失败: {}", e);
      fs::remove(partial, ec);
      (void)cache->Remove(task.OutPath);
      return;
    }
    // The size reported by the registry is an estimate for the tar; the file's real size replaces
    // it when it can be read, so that the cache total matches the disk.
    int64_t size = task.ImageSize;
    auto real = fs::file_size(task.OutPath, ec);
    if (ec)
      L().Warnf("获取文件大小失败: {}, 使用预估大小", ec.message());
    else
      size = static_cast<int64_t>(real);
    // The entry went away during the pull. A file without an entry would take up space that the
    // cache does not count, so it is deleted.
    if (!cache->Complete(task.OutPath, size)) {
      fs::remove(task.OutPath, ec);
      return;
    }
    L().Infof("工作协程 #{} 成功完成下载任务: {}", id, task.OutPath);
  }

  // The steps shared by both kinds of request: name, client, size, reservation, queue.
  Result<std::string> Request(const rc::RegistryAuth& auth, const rc::ImageInfo& image,
                              const std::string& arch) {
    // Naming comes first because it needs no network: bad parameters are refused before a client
    // is created.
    auto name = ArchiveFileName(image.Repo, image.Tag, image.Digest, arch);
    if (!name) return Fail(name.error());
    std::string path = JoinDir(dirs.TarCacheDir, *name);
    L().Debugf("生成输出路径: {}", path);
    auto client = NewClient(auth);
    if (!client) {
      L().Warnf("创建 registry client 失败: {}", client.error());
      return Fail("无法连接到镜像仓库，请检查网络连接和配置信息");
    }
    // Asked before the file lock is taken, so a slow registry does not hold up other requests for
    // the same path.
    auto size = (*client)->GetImageSize(image);
    if (!size) {
      L().Warnf("获取镜像大小失败: {}", size.error());
      return Fail("无法获取镜像大小，请检查镜像是否存在");
    }
    {
      // Check and reservation must be one step per path; otherwise two simultaneous requests could
      // both miss the entry and both reserve room and queue a pull.
      CacheManager::FileLock lock(*cache, path);
      L().Infof("开始下载镜像: {}, 大小: {} bytes", FormatImage(image), *size);
      // An entry in any state counts, so a repeated request gets the same path without a second
      // pull, and its access time is refreshed.
      if (cache->Touch(path)) return path;
      if (auto r = cache->RequestSpace(*size, path); !r) {
        L().Errorf("磁盘空间申请失败: {}", r.error());
        return Fail(Wrapf(r.error(), "下载缓存空间不足，请稍后重试: {}", r.error()));
      }
    }
    // Room is reserved before queuing, so a worker always finds its space granted. If the queue is
    // full, no worker would ever finish the entry, so it is dropped again.
    if (!TryQueue(downloadTask{auth, image, path, *size})) {
      (void)cache->Remove(path);
      return Fail("下载请求过多，请稍后再试");
    }
    L().Infof("下载任务已加入队列: {}", path);
    return path;
  }
};

namespace {

std::mutex g_mu;
// The downloader of the service whose Init ran last.
std::shared_ptr<ImageDownloadService::Downloader> g_current;

// Returns a copy of the pointer, so the downloader stays alive for the whole call even if another
// Init replaces it meanwhile; the lock covers only the copy.
std::shared_ptr<ImageDownloadService::Downloader> Current() {
  std::lock_guard lock(g_mu);
  return g_current;
}

Error NotInitialised() { return Error("缓存管理器未初始化"); }

}  // namespace

CacheDirs InitCacheDirs() {
  CacheDirs d;
  const char* env = std::getenv("TAMRI_CACHE_DIR");
  // A variable that is set but empty counts as unset and falls through to the platform default.
  if (env != nullptr && *env != '\0')
    d.CacheDir = env;
  else if (GetPlatformType() == "legacy")
    d.CacheDir = "/var/lib/tamri/download_cache/";
  else
    d.CacheDir = "/download_cache/";
  d.ImageCacheDir = JoinDir(d.CacheDir, "image_cache");
  d.TarCacheDir = JoinDir(d.CacheDir, "tar_cache");
  L().Debugf("缓存目录配置: CacheDir={}, ImageCacheDir={}, TarCacheDir={}", d.CacheDir,
             d.ImageCacheDir, d.TarCacheDir);
  return d;
}

// Repo "team/app", tag "1.0", digest "0123456789ab" and arch "amd64" give
// "team_app_1.0_01234567_amd64.tar". The digest must be bare: with a "sha256:" prefix the first 8
// characters contain a colon, which SafeNamePart refuses. The tag on the error lets the handler
// tell bad input from internal failures.
Result<std::string> ArchiveFileName(std::string_view repo, std::string_view tag,
                                    std::string_view sha256, std::string_view arch) {
  std::string flat(repo);
  std::replace(flat.begin(), flat.end(), '/', '_');
  std::string_view prefix = sha256.substr(0, std::min<size_t>(8, sha256.size()));
  if (prefix.size() < 8 || !SafeNamePart(flat) || !SafeNamePart(tag) || !SafeNamePart(prefix) ||
      !SafeNamePart(arch))
    return Fail(Error("无效的请求参数", ErrorKind::Invalid).WithTag(kInvalidNameTag));
  return fmt::format("{}_{}_{}_{}.tar", flat, tag, prefix, arch);
}

// Keeps a client's name inside the archive directory: a slash or ".." could lead out of it, and a
// NUL would cut the path short in C calls such as stat.
bool IsPlainBaseName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Uses the directory of the running downloader, so the result equals the cache key that Request
// built; without one, the directory is worked out afresh.
std::string ArchivePath(std::string_view file_name) {
  auto d = Current();
  return JoinDir(d ? d->dirs.TarCacheDir : InitCacheDirs().TarCacheDir, file_name);
}

// Walks from build to its first successful task, then to that task's artifact for the
// architecture, whose digest pins the image. Every failure is logged and returned as a fixed text,
// without the underlying error.
Result<imageInfo> GetImageInfo(int64_t build_id, const std::string& arch) {
  auto failed = [](const char* text) {
    L().Info(text);
    return Fail(text);
  };
  auto b = build::GetBuildByID(build_id);
  if (!b || b->ID == 0) return failed("构建不存在");
  auto tasks = task::GetTaskListByBuildID(build_id);
  if (!tasks) return failed("获取任务列表失败");
  // Points into tasks, which therefore has to stay alive and unchanged until the UUID has been
  // used.
  const task::TaskDAO* success = nullptr;
  for (const auto& t : *tasks) {
    if (t.TaskStatus == task::kStatusSuccess) {
      success = &t;
      break;
    }
  }
  if (success == nullptr) return failed("没有找到成功的构建任务");
  auto artifacts = artifact::GetArtifactByTaskUUID(success->UUID);
  if (!artifacts) return failed("获取制品列表失败");
  std::string digest;
  for (const auto& a : *artifacts) {
    auto detail = artifact::GetArtifactDetailByID(a.DetailID);
    // A failed detail lookup ends the search, even if a later artifact would have matched.
    if (!detail) return failed("获取制品详情失败");
    if (detail->Architecture == arch) {
      digest = a.Sha256;
      break;
    }
  }
  // Reached with no match, or with a match whose digest is empty.
  if (digest.empty()) return failed("未找到匹配架构的制品");
  auto reg = registry::GetCurrentRegistryWithPassword();
  if (!reg) return failed("获取镜像仓库信息失败");
  return imageInfo{RemoveHTTPProtocol(reg->URL),
                   b->ImageProject,
                   b->ImageRepo,
                   b->ImageTag,
                   digest,
                   reg->Username,
                   reg->Password};
}

Result<std::string> LatestDownload(int64_t build_id, const std::string& arch) {
  auto d = Current();
  if (!d) return Fail(NotInitialised());
  auto info = GetImageInfo(build_id, arch);
  if (!info) {
    L().Errorf("获取镜像信息失败: {}", info.error());
    return Fail(Wrapf(info.error(), "获取镜像信息失败，请检查构建是否存在或构建是否成功"));
  }
  return d->Request(rc::RegistryAuth{info->Registry, info->Username, info->Password, false},
                    rc::ImageInfo{info->Project, info->Repo, info->Tag, info->SHA256}, arch);
}

Result<std::string> SpecifiedDownload(const std::string& arch, const std::string& project,
                                      const std::string& repo, const std::string& tag,
                                      const std::string& sha256) {
  auto d = Current();
  if (!d) return Fail(NotInitialised());
  auto reg = registry::GetCurrentRegistryWithPassword();
  if (!reg) {
    L().Warnf("获取镜像仓库信息失败: {}", reg.error());
    return Fail(Wrapf(reg.error(), "获取镜像仓库信息失败"));
  }
  return d->Request(
      rc::RegistryAuth{RemoveHTTPProtocol(reg->URL), reg->Username, reg->Password, !reg->SSLVerify},
      rc::ImageInfo{project, repo, tag, sha256}, arch);
}

// Polling goes through the const Find and so does not refresh LastAccess, unlike a repeated
// request.
Result<CacheItemStatus> GetDownloadStatus(const std::string& path) {
  auto d = Current();
  if (!d) return Fail(NotInitialised());
  auto item = d->cache->Find(path);
  if (!item) return Fail("文件不存在或已被清理", ErrorKind::NotFound);
  return item->Status;
}

void MarkFileInTransfer(const std::string& path, bool in_transfer) {
  auto d = Current();
  if (!d) {
    L().Warn("缓存管理器未初始化");
    return;
  }
  d->cache->MarkInTransfer(path, in_transfer);
}

Result<CacheItem> BeginFileTransfer(const std::string& path) {
  auto d = Current();
  if (!d) return Fail(NotInitialised());
  // Lookup and marking are a single cache call, so the entry cannot disappear between the two.
  auto item = d->cache->BeginTransfer(path);
  if (!item) return Fail("文件不存在或已被清理", ErrorKind::NotFound);
  // An entry that is not complete was returned unmarked, so this path has nothing to release.
  if (item->Status != CacheItemStatus::Completed)
    return Fail(Error(StatusText(item->Status)).WithTag(kNotReadyTag));
  return *item;
}

std::optional<CacheUsage> GetCacheUsage() {
  auto d = Current();
  if (!d) return std::nullopt;
  // The figures come from separate calls and may straddle a change to the cache.
  return CacheUsage{d->cache->total_size(), d->cache->size(), d->cache->max_size()};
}

ImageDownloadService::ImageDownloadService(std::shared_ptr<rc::ClientFactory> clients,
                                           const Clock* clock, ImageDownloadOptions options)
    : Service(NewLogger("imagedownload"), "image download service"),
      clients_(std::move(clients)),
      clock_(clock != nullptr ? clock : &SystemTime()),
      options_(std::move(options)) {}

// Stopping explicitly is necessary because g_current may still hold the downloader, so dropping
// downloader_ alone would not end its threads. After an earlier Stop this repeats both calls.
ImageDownloadService::~ImageDownloadService() {
  if (downloader_) {
    downloader_->StopWorkers();
    downloader_->cache->Stop();
  }
}

Result<void> ImageDownloadService::Init() {
  L().Info("initializing image download service");
  auto d = std::make_shared<Downloader>();
  d->dirs = InitCacheDirs();
  d->clients = clients_;
  d->options = options_;
  auto cache = CacheManager::Create(
      d->dirs.TarCacheDir,
      CacheManager::Options{
          .max_size = options_.max_cache_size, .free_space = options_.free_space, .clock = clock_});
  if (!cache) {
    L().Errorf("初始化缓存管理器失败: {}", cache.error());
    return Fail(Wrapf(cache.error(), "初始化缓存管理器失败: {}", cache.error()));
  }
  d->cache = std::move(*cache);
  downloader_ = d;
  // Published last, once the cache exists, so that no caller of Current() sees a half-built
  // downloader.
  std::lock_guard lock(g_mu);
  g_current = std::move(d);
  return {};
}

Result<void> ImageDownloadService::Launch() {
  (void)Service::Launch();
  if (!downloader_) return Fail(NotInitialised());
  // The cache loop answers the space requests, so it is started before the workers.
  downloader_->cache->Start();
  downloader_->StartWorkers();
  return {};
}

Result<void> ImageDownloadService::Stop() {
  (void)Service::Stop();
  if (!downloader_) return {};
  // Workers go first because they update cache entries until they are joined.
  downloader_->StopWorkers();
  downloader_->cache->Stop();
  return {};
}

}  // namespace tamri::imagedownload
