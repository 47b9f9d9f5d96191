// The download cache: the table of archive entries, the one loop that grants disk space (and
// recycles old archives to make room), per-file locks, and loading the archives left on disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"

namespace tamri::imagedownload {

enum class CacheItemStatus : int {
  Pending = 1,      // room reserved, pull queued
  Downloading = 2,  // a worker is pulling
  Completed = 3,    // archive complete on disk
  Failed = 4,
};
// "pending", "downloading", "completed", "failed", else "unknown".
std::string StatusText(CacheItemStatus s);

struct CacheItem {
  std::string FilePath;  // also the table key
  int64_t Size = 0;      // bytes reserved; the real size once complete
  TimePoint CreateTime;
  TimePoint LastAccess;
  int DownloadRefCount = 0;  // HTTP transfers of the file in progress
  CacheItemStatus Status = CacheItemStatus::Pending;
};

// Archives are written under a temporary name ending in this and renamed when complete;
// leftovers of an interrupted pull are removed at start and never served.
inline constexpr std::string_view kPartialSuffix = ".partial";

inline constexpr int64_t kDefaultMaxCacheSize = 53687091200;  // 50 GiB
// Archives younger than this are never recycled.
inline constexpr std::chrono::seconds kMinRecycleAge{60};

class CacheManager {
 public:
  struct Options {
    int64_t max_size = kDefaultMaxCacheSize;
    // Bytes available to unprivileged users on the file system of `dir`.
    std::function<Result<int64_t>(const std::string& dir)> free_space;
    const Clock* clock = &SystemTime();
    size_t recycle_queue = 100;
  };

  // Creates the tar directory (mode 0755, with parents), removes leftover partial archives and
  // loads every *.tar in it as a completed entry.
  static Result<std::shared_ptr<CacheManager>> Create(std::string tar_dir, Options options);
  ~CacheManager();

  // The recycle loop (one thread, granting space requests one at a time).
  void Start();
  // Ends the loop; later and still queued requests are refused.
  void Stop();

  const std::string& tar_dir() const { return tar_dir_; }

  // The entry, read under the shared lock.
  std::optional<CacheItem> Find(const std::string& path) const;
  // True (and LastAccess = now) when the path has an entry, whatever its status.
  bool Touch(const std::string& path);
  // Asks the recycle loop for `size` bytes and, with a path, a pending entry for it; waits
  // while the request queue is full, then for the answer.
  Result<void> RequestSpace(int64_t size, const std::string& path);
  void SetStatus(const std::string& path, CacheItemStatus status);
  // Completed, with the real size (totalSize corrected) and both times set to now. False when
  // the entry is gone.
  bool Complete(const std::string& path, int64_t size);
  // Deletes the file (a missing file counts as deleted) and drops the entry.
  Result<void> Remove(const std::string& path);
  // One more (or one fewer, never below 0) transfer in progress.
  void MarkInTransfer(const std::string& path, bool in_transfer);
  // Marks a completed entry in transfer; the entry as it was, or none when missing. Entries in
  // another state are returned unmarked.
  std::optional<CacheItem> BeginTransfer(const std::string& path);

  // The per-file lock serialising the check-reserve-queue steps of requests for one path.
  // The lock leaves the map when nobody holds or waits for it.
  class FileLock {
   public:
    FileLock(CacheManager& m, const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

   private:
    CacheManager& m_;
    std::string path_;
    std::shared_ptr<std::mutex> mu_;
  };

  int64_t total_size() const;
  int64_t max_size() const { return options_.max_size; }
  size_t size() const;

 private:
  struct SpaceRequest {
    int64_t Size = 0;
    std::string FilePath;  // empty: only room is checked (and freed)
    std::promise<Result<void>> RespChan;
  };
  struct LockSlot {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    int users = 0;
  };

  CacheManager(std::string tar_dir, Options options);
  Result<void> LoadExistingCache();
  void RecycleSpaceLoop();
  Result<void> Grant(const SpaceRequest& req);
  // Callers hold mu_ exclusively.
  Result<void> RecycleDiskSpaceWithLock(int64_t need);
  Result<void> RemoveWithLock(const std::string& path);
  void AddPendingWithLock(const std::string& path, int64_t size);

  const std::string tar_dir_;
  const Options options_;
  Log log_;

  mutable std::shared_mutex mu_;
  std::map<std::string, CacheItem> items_;
  int64_t total_size_ = 0;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<SpaceRequest> queue_;
  bool stopped_ = false;
  std::thread loop_;

  std::mutex locks_mu_;
  std::map<std::string, LockSlot> download_locks_;
};

// The free space of the file system holding `dir` (statvfs: blocks available to unprivileged
// users times the fragment size).
Result<int64_t> FileSystemFreeSpace(const std::string& dir);

}  // namespace tamri::imagedownload
