// The download cache's table, its recycle loop and its start-up scan.
#include "services/imagedownload/cache_manager.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tamri::imagedownload {
namespace fs = std::filesystem;

// Keeps a size-limited directory of image archives, with an in-memory table of items and their
// total size. Callers ask for space through a bounded queue; a single thread answers each request,
// deleting the least recently used archives when room is short and reserving the size under the
// file's path. mu_ guards the table and the total, queue_mu_ the queue and the stop flag, and
// locks_mu_ the per-file locks. After Create, Start must run before space can be requested, and
// Stop ends the thread for good.
std::string StatusText(CacheItemStatus s) {
  switch (s) {
    case CacheItemStatus::Pending:
      return "pending";
    case CacheItemStatus::Downloading:
      return "downloading";
    case CacheItemStatus::Completed:
      return "completed";
    case CacheItemStatus::Failed:
      return "failed";
  }
  return "unknown";
}

Result<int64_t> FileSystemFreeSpace(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0)
    return Fail(fmt::format("statvfs {}: {}", dir, std::strerror(errno)));
  // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize: 1000 blocks
  // of 4096 bytes give 4096000. Both are widened before multiplying.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

CacheManager::CacheManager(std::string tar_dir, Options options)
    : tar_dir_(std::move(tar_dir)),
      options_(std::move(options)),
      log_(NewLogger("imagedownload")) {}

CacheManager::~CacheManager() { Stop(); }

Result<std::shared_ptr<CacheManager>> CacheManager::Create(std::string tar_dir, Options options) {
  const Log log = NewLogger("imagedownload");
  log.Info("开始初始化缓存管理器");
  if (!options.free_space) options.free_space = FileSystemFreeSpace;
  if (options.clock == nullptr) options.clock = &SystemTime();
  std::shared_ptr<CacheManager> m(new CacheManager(std::move(tar_dir), std::move(options)));
  log.Infof("创建缓存管理器实例，最大缓存大小: {} bytes, TTL: {}", m->options_.max_size, "1h0m0s");
  log.Infof("创建缓存目录: {}", m->tar_dir_);
  std::error_code ec;
  fs::create_directories(m->tar_dir_, ec);
  // Replace sets exactly these permissions, also on a directory that existed before or was created
  // under a stricter umask. It is skipped after a failed creation so that the first error is the
  // one reported.
  if (!ec) fs::permissions(m->tar_dir_, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) {
    Error e(fmt::format("mkdir {}: {}", m->tar_dir_, ec.message()));
    log.Errorf("创建缓存目录失败: {}", e);
    return Fail(std::move(e));
  }
  log.Info("开始加载现有缓存文件");
  if (auto r = m->LoadExistingCache(); !r) {
    log.Errorf("加载现有缓存失败: {}", r.error());
    return Fail(r.error());
  }
  log.Info("缓存管理器初始化完成");
  return m;
}

Result<void> CacheManager::LoadExistingCache() {
  std::error_code ec;
  fs::directory_iterator it(tar_dir_, ec);
  if (ec) {
    Error e(fmt::format("open {}: {}", tar_dir_, ec.message()));
    log_.Errorf("扫描缓存目录失败: {}", e);
    return Fail(std::move(e));
  }
  std::vector<fs::path> archives;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      Error e(fmt::format("read {}: {}", tar_dir_, ec.message()));
      log_.Errorf("扫描缓存目录失败: {}", e);
      return Fail(std::move(e));
    }
    std::string name = it->path().filename().string();
    if (name.ends_with(kPartialSuffix)) {
      // What an interrupted pull left: never a whole archive.
      std::error_code rm;
      fs::remove(it->path(), rm);
      if (rm)
        log_.Warnf("删除未完成的缓存文件失败: {}, error: {}", it->path().string(), rm.message());
      else
        log_.Infof("删除未完成的缓存文件: {}", it->path().string());
      continue;
    }
    if (name.ends_with(".tar")) archives.push_back(it->path());
  }
  std::unique_lock lock(mu_);
  for (const auto& p : archives) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      log_.Warnf("获取文件信息失败: {}, error: {}", p.string(), std::strerror(errno));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    TimePoint mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // The modification time stands in for both creation and last access, so archives from an
    // earlier run keep their relative age and old ones can be recycled at once.
    CacheItem item{p.string(), static_cast<int64_t>(st.st_size), mtime, mtime,
                   0,          CacheItemStatus::Completed};
    total_size_ += item.Size;
    items_[item.FilePath] = std::move(item);
  }
  log_.Debugf("加载现有缓存完成，共 {} 个文件，总大小 {} bytes", items_.size(), total_size_);
  return {};
}

void CacheManager::Start() {
  std::lock_guard lock(queue_mu_);
  // A second call does nothing while the thread exists, and a stopped manager cannot be started
  // again.
  if (loop_.joinable() || stopped_) return;
  loop_ = std::thread([this] { RecycleSpaceLoop(); });
}

void CacheManager::Stop() {
  std::deque<SpaceRequest> left;
  {
    std::lock_guard lock(queue_mu_);
    stopped_ = true;
    // Waiting requests are taken out under the lock that sets the flag, so the loop cannot answer
    // them too; each promise is fulfilled exactly once, below.
    left.swap(queue_);
  }
  queue_cv_.notify_all();
  // A thread cannot join itself, so the join is skipped when the loop's own thread gets here, for
  // example by releasing the last owner.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  for (auto& req : left) req.RespChan.set_value(Fail("缓存管理器已停止"));
}

void CacheManager::RecycleSpaceLoop() {
  while (true) {
    SpaceRequest req;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) break;
      req = std::move(queue_.front());
      queue_.pop_front();
    }
    // Callers waiting for a free queue slot share this condition variable with the loop, so all
    // waiters are woken. The grant then runs without queue_mu_, and new requests can queue up
    // while files are being deleted.
    queue_cv_.notify_all();
    req.RespChan.set_value(Grant(req));
  }
  log_.Info("磁盘空间回收协程收到停止信号，退出");
}

Result<void> CacheManager::RequestSpace(int64_t size, const std::string& path) {
  SpaceRequest req{size, path, {}};
  // The future must be taken before the request, with its promise, is moved into the queue.
  auto answer = req.RespChan.get_future();
  {
    std::unique_lock lock(queue_mu_);
    queue_cv_.wait(lock, [&] { return stopped_ || queue_.size() < options_.recycle_queue; });
    // Without a running loop nobody would fulfil the promise and the caller would wait forever.
    if (stopped_ || !loop_.joinable()) return Fail("缓存管理器已停止");
    queue_.push_back(std::move(req));
  }
  queue_cv_.notify_all();
  return answer.get();
}

// Adds the size without subtracting an older entry's, so the path must not be in the table yet;
// Grant checks this first. The caller holds mu_.
void CacheManager::AddPendingWithLock(const std::string& path, int64_t size) {
  TimePoint now = options_.clock->Now();
  items_[path] = CacheItem{path, size, now, now, 0, CacheItemStatus::Pending};
  total_size_ += size;
}

Result<void> CacheManager::Grant(const SpaceRequest& req) {
  std::unique_lock lock(mu_);
  // A path already in the table has its size counted, so a repeated request is granted without a
  // second reservation. An empty path asks for room but reserves nothing.
  if (!req.FilePath.empty() && items_.contains(req.FilePath)) return {};
  bool short_of_room = total_size_ + req.Size > options_.max_size;
  if (!short_of_room) {
    auto free = options_.free_space(tar_dir_);
    // Free space that cannot be determined counts as too little.
    short_of_room = !free || *free < req.Size;
  }
  if (short_of_room) {
    // The whole request is to be freed, not just the excess. With a limit of 100, 80 in use and 30
    // requested, 30 must go, not 10.
    if (auto r = RecycleDiskSpaceWithLock(req.Size); !r) {
      log_.Warn("空间回收失败，拒绝申请");
      return Fail("下载缓存空间不足，请稍后重试。");
    }
  }
  if (!req.FilePath.empty()) AddPendingWithLock(req.FilePath, req.Size);
  return {};
}

Result<void> CacheManager::RecycleDiskSpaceWithLock(int64_t need) {
  TimePoint now = options_.clock->Now();
  std::vector<const CacheItem*> candidates;
  for (const auto& [path, item] : items_) {
    // Only finished archives that nobody is transferring and that have reached the minimum age
    // qualify. Pending, downloading and failed items keep their share of the total.
    if (item.Status == CacheItemStatus::Completed && item.DownloadRefCount == 0 &&
        now - item.CreateTime >= kMinRecycleAge)
      candidates.push_back(&item);
  }
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const CacheItem* a, const CacheItem* b) { return a->LastAccess < b->LastAccess; });
  std::vector<std::pair<std::string, int64_t>> order;
  // Paths and sizes are copied because removing an item destroys the table entry its pointer
  // refers to.
  for (const CacheItem* c : candidates) order.emplace_back(c->FilePath, c->Size);
  int64_t freed = 0;
  for (const auto& [path, size] : order) {
    // A file that cannot be deleted is passed over and the next oldest is tried. Files already
    // deleted stay deleted even if the goal is missed in the end.
    if (!RemoveWithLock(path)) continue;
    freed += size;
    if (freed >= need) {
      log_.Infof("空间回收完成，释放空间: {} bytes >= 需要空间: {} bytes", freed, need);
      return {};
    }
  }
  if (freed >= need) return {};
  return Fail(fmt::format("释放空间 {} bytes 不足 {} bytes", freed, need));
}

Result<void> CacheManager::RemoveWithLock(const std::string& path) {
  auto it = items_.find(path);
  if (it == items_.end()) return Fail("文件不在缓存中", ErrorKind::NotFound);
  std::error_code ec;
  // A file that is already gone is not an error here, so its entry and size are still dropped. On
  // a real failure both stay, and the total keeps matching the table.
  fs::remove(path, ec);
  if (ec) {
    log_.Warnf("删除缓存文件失败: {}, error: {}", path, ec.message());
    return Fail(ec.message());
  }
  total_size_ -= it->second.Size;
  items_.erase(it);
  return {};
}

Result<void> CacheManager::Remove(const std::string& path) {
  std::unique_lock lock(mu_);
  return RemoveWithLock(path);
}

std::optional<CacheItem> CacheManager::Find(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(path);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

bool CacheManager::Touch(const std::string& path) {
  std::unique_lock lock(mu_);
  auto it = items_.find(path);
  if (it == items_.end()) return false;
  it->second.LastAccess = options_.clock->Now();
  return true;
}

void CacheManager::SetStatus(const std::string& path, CacheItemStatus status) {
  std::unique_lock lock(mu_);
  if (auto it = items_.find(path); it != items_.end()) it->second.Status = status;
}

bool CacheManager::Complete(const std::string& path, int64_t size) {
  std::unique_lock lock(mu_);
  auto it = items_.find(path);
  if (it == items_.end()) return false;
  CacheItem& item = it->second;
  item.Status = CacheItemStatus::Completed;
  if (item.Size != size) {
    // Replaces the reserved size by the real one: reserved 100, actual 70 lowers the total by 30.
    total_size_ += size - item.Size;
    item.Size = size;
  }
  // Restarting the creation time makes the minimum recycle age run from completion, not from the
  // reservation.
  item.LastAccess = item.CreateTime = options_.clock->Now();
  return true;
}

void CacheManager::MarkInTransfer(const std::string& path, bool in_transfer) {
  std::unique_lock lock(mu_);
  auto it = items_.find(path);
  if (it == items_.end()) return;
  if (in_transfer)
    ++it->second.DownloadRefCount;
  else if (it->second.DownloadRefCount > 0)
    --it->second.DownloadRefCount;
}

// Looks up and counts under one lock, so recycling cannot delete the archive in between. Only a
// completed item is counted, so the caller must check the returned status and balance the count
// with MarkInTransfer(path, false) in that case alone. The copy shows the count before the
// increase.
std::optional<CacheItem> CacheManager::BeginTransfer(const std::string& path) {
  std::unique_lock lock(mu_);
  auto it = items_.find(path);
  if (it == items_.end()) return std::nullopt;
  CacheItem before = it->second;
  if (before.Status == CacheItemStatus::Completed) ++it->second.DownloadRefCount;
  return before;
}

// Includes the sizes reserved for items still pending, so it can exceed what is on disk.
int64_t CacheManager::total_size() const {
  std::shared_lock lock(mu_);
  return total_size_;
}

size_t CacheManager::size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

CacheManager::FileLock::FileLock(CacheManager& m, const std::string& path) : m_(m), path_(path) {
  {
    std::lock_guard lock(m_.locks_mu_);
    LockSlot& slot = m_.download_locks_[path_];
    // Registering as a user before waiting keeps the slot in the map while another holder releases
    // it. The wait itself happens outside locks_mu_, so a busy file does not hold up locks on
    // other paths.
    ++slot.users;
    mu_ = slot.mu;
  }
  mu_->lock();
}

CacheManager::FileLock::~FileLock() {
  mu_->unlock();
  std::lock_guard lock(m_.locks_mu_);
  auto it = m_.download_locks_.find(path_);
  // The last user removes the slot, so the map holds only paths that are locked or waited for.
  if (it != m_.download_locks_.end() && --it->second.users == 0) m_.download_locks_.erase(it);
}

}  // namespace tamri::imagedownload
