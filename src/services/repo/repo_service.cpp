// The software-source operations (sources, sync, package search) and the service lifecycle.
#include "services/repo/repo_service.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <optional>
#include <condition_variable>
#include <filesystem>
#include <unordered_map>
#include <set>
#include <unordered_set>

#include "clients/httpclient/connectivity.h"
#include "clients/yum/repo.h"
#include "core/config.h"
#include "core/log.h"
#include "core/service.h"
#include "core/metrics.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "db/db.h"
#include "services/repo/repo_store.h"

namespace tamri::repo {
namespace {

metrics::Counter& SyncsCounter() {
  static metrics::Counter& c =
      metrics::GetCounter("tamri_repo_syncs_total", "Software-source syncs run");
  return c;
}
metrics::Counter& SyncFailuresCounter() {
  static metrics::Counter& c =
      metrics::GetCounter("tamri_repo_sync_failures_total", "Software-source syncs that failed");
  return c;
}
metrics::Histogram& SyncDuration() {
  static metrics::Histogram& h = metrics::GetHistogram(
      "tamri_repo_sync_duration_seconds", "Duration of software-source syncs", {},
      metrics::JobBuckets());
  return h;
}
metrics::Counter& PackagesAddedCounter() {
  static metrics::Counter& c = metrics::GetCounter(
      "tamri_repo_sync_packages_added_total", "Package rows added to the catalogue by syncs");
  return c;
}

const Log& L() {
  static const Log log = NewLogger("repo");
  return log;
}

// Search totals by filter, valid while the catalogue generation is unchanged.
std::atomic<uint64_t> g_catalogue_generation{0};
std::mutex g_totals_mu;
std::unordered_map<std::string, std::pair<uint64_t, int64_t>> g_totals;

void CatalogueChanged() { g_catalogue_generation.fetch_add(1); }

// Statistics and visibility map of the packages table after a sync added rows, refreshed on
// a thread of the service so that the sync does not wait for them: the statistics keep plans
// sound, the visibility map lets the search read names and versions from its index alone.
// Requests made while a refresh runs fold into one more refresh.
struct Analyzer {
  std::mutex mu;
  std::condition_variable_any cv;
  bool pending = false;
  std::optional<std::jthread> thread;
};
Analyzer g_analyzer;

void AnalyzePackages() {
  db::Database* d = db::DB();
  if (!d) return;
  if (auto r = StoreAnalyzePackages(*d); !r)
    L().Warnf("更新软件包统计信息失败: {}", r.error());
}

void ScheduleAnalyze() {
  {
    std::lock_guard lock(g_analyzer.mu);
    if (g_analyzer.thread) {
      g_analyzer.pending = true;
      g_analyzer.cv.notify_one();
      return;
    }
  }
  AnalyzePackages();  // service not launched: refresh in the caller's thread
}

void StartAnalyzer() {
  std::lock_guard lock(g_analyzer.mu);
  if (g_analyzer.thread) return;
  g_analyzer.thread.emplace([](std::stop_token st) {
    std::unique_lock lock(g_analyzer.mu);
    while (g_analyzer.cv.wait(lock, st, [] { return g_analyzer.pending; })) {
      g_analyzer.pending = false;
      lock.unlock();
      AnalyzePackages();
      lock.lock();
    }
  });
}

void StopAnalyzer() {
  std::optional<std::jthread> t;
  {
    std::lock_guard lock(g_analyzer.mu);
    t.swap(g_analyzer.thread);
  }
  // The jthread's stop request wakes the wait; a refresh under way finishes first.
  if (t) t->request_stop();
}

// The error of a sync abandoned because the service shuts down.
constexpr const char* kSyncAbandoned = "服务正在关闭，同步已中止";

// A sync flag whose clearing failed (the database unreachable) is retried on a thread of the
// service, on fresh connections, until it succeeds or the service stops; otherwise the source
// would refuse every sync, update and delete until a restart.
struct FlagClearer {
  std::mutex mu;
  std::condition_variable_any cv;
  std::set<int64_t> ids;
  std::optional<std::jthread> thread;
};
FlagClearer g_flags;

bool TryClearSyncFlag(int64_t id) {
  db::Database* d = db::DB();
  if (!d) return false;
  // The first attempt may land on a pooled connection the server has dropped.
  for (int attempt = 0; attempt < 2; ++attempt)
    if (UpdateRepoSyncState(*d, id, false)) return true;
  return false;
}

void RetryClearSyncFlags(std::stop_token st) {
  std::unique_lock lock(g_flags.mu);
  while (!st.stop_requested()) {
    g_flags.cv.wait_for(lock, st, std::chrono::milliseconds(250), [] { return false; });
    if (st.stop_requested()) break;
    std::set<int64_t> ids = g_flags.ids;
    lock.unlock();
    std::vector<int64_t> done;
    for (int64_t id : ids)
      if (TryClearSyncFlag(id)) done.push_back(id);
    lock.lock();
    for (int64_t id : done) {
      g_flags.ids.erase(id);
      L().Infof("软件源 {} 的同步状态已清除", id);
    }
    if (g_flags.ids.empty()) g_flags.cv.wait(lock, st, [] { return !g_flags.ids.empty(); });
  }
}

void ClearSyncFlag(int64_t id) {
  if (TryClearSyncFlag(id)) return;
  L().Errorf("更新同步状态失败，将在数据库恢复后重试: 软件源 {}", id);
  std::lock_guard lock(g_flags.mu);
  g_flags.ids.insert(id);
  if (!g_flags.thread) g_flags.thread.emplace(RetryClearSyncFlags);
  g_flags.cv.notify_one();
}

void StopFlagClearer() {
  std::optional<std::jthread> t;
  {
    std::lock_guard lock(g_flags.mu);
    t.swap(g_flags.thread);
  }
  if (t) t->request_stop();
}

// Download limits of a sync; the database size cap is a setting. `stop` ends the transfers.
yum::FetchOptions SyncFetchOptions(std::stop_token stop = {}) {
  yum::FetchOptions o;
  o.stop = std::move(stop);
  const Config& cfg = GetConfig();
  if (cfg.Http && cfg.Http->MaxRepoDatabaseBytes > 0) o.max_database_bytes = cfg.Http->MaxRepoDatabaseBytes;
  return o;
}

Result<db::Database*> Handle() {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  return d;
}

std::string SyncTimeText(const std::optional<TimePoint>& t) {
  return t ? FormatLocal(*t) : "未同步";
}

// Adds an architecture to a sorted comma-separated list.
std::string addArchToStr(const std::string& list, const std::string& arch) {
  auto parts = SplitNonEmpty(list, ',');
  parts.push_back(arch);
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  return Join(parts, ",");
}

bool ListHas(const std::string& list, const std::string& arch) {
  for (const auto& p : Split(list, ','))
    if (p == arch) return true;
  return false;
}

std::string EpochText(int64_t epoch) { return epoch == 0 ? "" : std::to_string(epoch); }

std::string ChecksumKey(const yum::RepoDatabase& db) {
  return db.Checksum.Type + ":" + db.Checksum.Hash;
}

struct NVRE {
  std::string name, version, release, epoch;
  bool operator==(const NVRE&) const = default;
};
struct NVREHash {
  size_t operator()(const NVRE& k) const {
    std::hash<std::string> h;
    size_t s = h(k.name);
    s ^= h(k.version) + 0x9e3779b97f4a7c15ULL + (s << 6) + (s >> 2);
    s ^= h(k.release) + 0x9e3779b97f4a7c15ULL + (s << 6) + (s >> 2);
    s ^= h(k.epoch) + 0x9e3779b97f4a7c15ULL + (s << 6) + (s >> 2);
    return s;
  }
};

// Prefix of the metadata directories of syncs inside the temporary directory.
constexpr std::string_view kCachePrefix = "yumcache_";

// A sync's metadata directory, locked while it exists so that the clean-up at start (of this
// or another process sharing the temporary directory) leaves it alone.
class TempDir {
 public:
  TempDir() = default;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  Result<void> Create() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(kCachePrefix) + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) return Fail(std::strerror(errno));
    path_ = tmpl;
    fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) (void)flock(fd_, LOCK_EX | LOCK_NB);
    return {};
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
    if (fd_ >= 0) close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Removes the metadata directories that syncs cut by a crash left in the temporary directory;
// one that a running sync holds (locked) stays.
void RemoveLeftoverCacheDirs() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  for (auto it = std::filesystem::directory_iterator(tmp, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (!path.filename().string().starts_with(kCachePrefix)) continue;
    std::error_code st_ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, st_ec))) continue;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rm_ec;
      std::filesystem::remove_all(path, rm_ec);
      if (rm_ec)
        L().Warnf("删除残留的临时缓存目录失败: {}: {}", path.string(), rm_ec.message());
      else
        L().Infof("已删除残留的临时缓存目录: {}", path.string());
    }
    close(fd);
  }
}

// An item's metadata, downloaded and unpacked before the reconciliation starts.
struct FetchedItem {
  TempDir dir;
  std::optional<yum::RepoCache> cache;
};

Result<void> fetchRepoData(const RepoDAO& source, const RepoItemDAO& item,
                           const yum::RepoIndex* index, std::stop_token stop, FetchedItem& out) {
  if (auto r = out.dir.Create(); !r)
    return Fail(Wrapf(r.error(), "创建临时缓存目录失败: {}", r.error()));
  yum::Repo repo{"", item.URL, item.Arch, source.SSLVerify};
  if (index) {
    yum::RepoCache c = yum::NewCache(out.dir.path()).NewRepoCache(repo, SyncFetchOptions(stop));
    if (auto r = c.UpdateFrom(*index); !r) return Fail(Wrapf(r.error(), "缓存元数据失败: {}", r.error()));
    out.cache = std::move(c);
  } else {
    auto cache = repo.CacheLocal(out.dir.path(), SyncFetchOptions(stop));
    if (!cache) return Fail(Wrapf(cache.error(), "缓存元数据失败: {}", cache.error()));
    out.cache = std::move(*cache);
  }
  return {};
}

// Counts of one item's reconciliation.
struct ItemChanges {
  int64_t fresh = 0;
  bool archs_changed = false;
};

// One item's pass inside the sync's transaction: rows it matched or created are added to
// `keep`; soft deletes are left to the caller.
Result<ItemChanges> parseRepoData(db::Tx& tx, int64_t repo_id, const RepoItemDAO& item,
                                  const yum::RepoCache& cache, std::unordered_set<int64_t>& keep,
                                  std::stop_token stop) {
  auto pdb = cache.PrimaryDB();
  if (!pdb) return Fail(Wrapf(pdb.error(), "获取primary db失败: {}", pdb.error()));
  auto rows = GetPackagesByRepoID(tx, repo_id);
  if (!rows) return Fail(Wrapf(rows.error(), "查询本地包失败: {}", rows.error()));
  std::unordered_map<NVRE, size_t, NVREHash> first;
  first.reserve(rows->size() * 2);
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& p = (*rows)[i];
    first.try_emplace(NVRE{p.Name, p.Version, p.Release, p.Epoch}, i);
  }
  std::unordered_map<int64_t, std::string> arch_updates;
  // New rows stream to the server while the database is still being read.
  auto copy = StoreBeginPackageCopy(tx);
  if (!copy) return Fail(Wrapf(copy.error(), "保存包失败: {}", copy.error()));
  std::optional<Error> copy_failed;
  int64_t fresh = 0;
  int64_t entries = 0;
  std::string id_text = std::to_string(repo_id);
  auto read = pdb->ForEachPackage([&](yum::PackageEntry& e) -> Result<void> {
    if ((entries & 1023) == 0 && stop.stop_requested()) return Fail(kSyncAbandoned);
    ++entries;
    std::string epoch = EpochText(e.Versions.Epoch);
    NVRE key{std::move(e.PackageName), std::move(e.Versions.Version), std::move(e.Versions.Release),
             std::move(epoch)};
    auto found = first.find(key);
    if (found != first.end()) {
      const PackageDAO& row = (*rows)[found->second];
      keep.insert(row.ID);
      if (!ListHas(row.Arch, item.Arch) && !arch_updates.contains(row.ID))
        arch_updates.emplace(row.ID, addArchToStr(row.Arch, item.Arch));
    } else {
      ++fresh;
      auto r = copy->Row({std::move(key.name), std::move(key.version), std::move(key.release),
                          std::move(key.epoch), item.Arch, id_text});
      if (!r) {
        copy_failed = r.error();
        return Fail(r.error());
      }
    }
    return {};
  });
  pdb->Close();
  if (copy_failed) return Fail(Wrapf(*copy_failed, "保存包失败: {}", *copy_failed));
  if (!read) return Fail(Wrapf(read.error(), "解析primary db失败: {}", read.error()));
  if (auto r = copy->End(); !r) return Fail(Wrapf(r.error(), "保存包失败: {}", r.error()));

  if (!arch_updates.empty()) {
    std::vector<int64_t> ids;
    std::vector<std::string> archs;
    for (auto& [id, arch] : arch_updates) {
      ids.push_back(id);
      archs.push_back(arch);
    }
    if (auto r = StoreUpdatePackageArchs(tx, ids, archs); !r)
      return Fail(Wrapf(r.error(), "更新包失败: {}", r.error()));
  }
  // The new rows are this sync's own; the caller keeps everything above its start mark.
  L().Infof("同步软件源成功，ID: {}, 包数量: {}", repo_id, entries);
  return ItemChanges{fresh, !arch_updates.empty()};
}

Result<void> validateYumRepo(const std::string& url, bool ssl_verify) {
  std::string base = url.ends_with('/') ? url : url + "/";
  if (auto r = CheckURLConnectivity(base + "repodata/repomd.xml", ssl_verify); !r)
    return Fail(Wrapf(r.error(), "不是有效的yum软件源: {}", r.error()));
  return {};
}

Result<void> RunSync(db::Database& d, int64_t id, const RepoDAO& source, std::stop_token stop) {
  auto items = GetItemsByRepo(d, id);
  if (!items) return Fail(Wrapf(items.error(), "获取软件源URL列表失败: {}", items.error()));
  for (const auto& it : *items) {
    if (stop.stop_requested()) return Fail(kSyncAbandoned);
    if (auto r = validateYumRepo(it.URL, source.SSLVerify); !r)
      return Fail(Wrapf(r.error(), "校验yum仓库失败[{}][{}]: {}", it.URL, it.Arch, r.error()));
  }
  // When every item still announces the database the last successful sync applied, nothing
  // would change: skip the downloads and only record the sync.
  std::vector<std::optional<yum::RepoIndex>> indexes(items->size());
  bool unchanged = !items->empty();
  for (size_t i = 0; i < items->size(); ++i) {
    const auto& it = (*items)[i];
    auto idx = yum::FetchRepoIndex(yum::Repo{"", it.URL, it.Arch, source.SSLVerify},
                                   SyncFetchOptions(stop));
    if (!idx) {
      unchanged = false;
      continue;
    }
    if (it.SyncedChecksum.empty() || it.SyncedChecksum != ChecksumKey(idx->Primary)) unchanged = false;
    indexes[i] = std::move(*idx);
  }
  if (unchanged) {
    if (auto r = UpdateRepoSyncTime(d, id); !r)
      return Fail(Wrapf(r.error(), "更新同步时间失败: {}", r.error()));
    return {};
  }
  auto failed = [](const RepoItemDAO& it, const Error& e) {
    return Fail(Wrapf(e, "同步{}软件源失败\n软件源地址:{}\n失败原因： {}", it.Arch, it.URL, e));
  };
  // Downloads and unpacking first, outside any transaction.
  std::vector<std::unique_ptr<FetchedItem>> fetched;
  for (size_t i = 0; i < items->size(); ++i) {
    const auto& it = (*items)[i];
    fetched.push_back(std::make_unique<FetchedItem>());
    auto r = fetchRepoData(source, it, indexes[i] ? &*indexes[i] : nullptr, stop, *fetched.back());
    if (stop.stop_requested()) return Fail(kSyncAbandoned);
    if (!r) return failed(it, r.error());
  }
  // The whole reconciliation is one transaction: after any failure or crash the source's
  // catalogue is exactly the old one or exactly the new one.
  auto tx = d.Begin();
  if (!tx) return Fail(Wrapf(tx.error(), "查询本地包失败: {}", tx.error()));
  auto mark = StoreMaxPackageID(*tx);
  if (!mark) return Fail(Wrapf(mark.error(), "查询本地包失败: {}", mark.error()));
  int64_t start_max = *mark;
  std::unordered_set<int64_t> keep;
  ItemChanges changes;
  for (size_t i = 0; i < items->size(); ++i) {
    const auto& it = (*items)[i];
    auto r = parseRepoData(*tx, id, it, *fetched[i]->cache, keep, stop);
    if (stop.stop_requested()) return Fail(kSyncAbandoned);
    if (!r) return failed(it, r.error());
    changes.fresh += r->fresh;
    changes.archs_changed = changes.archs_changed || r->archs_changed;
    fetched[i].reset();  // the unpacked database is no longer needed
  }
  // Rows no item listed go; rows created by this sync lie above the start mark.
  auto live = StoreListLivePackageIDs(*tx, id, start_max);
  if (!live) return Fail(Wrapf(live.error(), "查询本地包失败: {}", live.error()));
  std::vector<int64_t> gone;
  for (int64_t package : *live)
    if (!keep.contains(package)) gone.push_back(package);
  if (!gone.empty()) {
    if (auto r = StoreSoftDeletePackages(*tx, gone); !r)
      return Fail(Wrapf(r.error(), "软删除包失败: {}", r.error()));
  }
  for (size_t i = 0; i < items->size(); ++i) {
    if (!indexes[i]) continue;
    if (auto r = StoreSetItemSyncedChecksum(*tx, (*items)[i].ID, ChecksumKey(indexes[i]->Primary)); !r)
      return Fail(Wrapf(r.error(), "保存包失败: {}", r.error()));
  }
  if (auto r = UpdateRepoSyncTime(*tx, id); !r)
    return Fail(Wrapf(r.error(), "更新同步时间失败: {}", r.error()));
  if (stop.stop_requested()) return Fail(kSyncAbandoned);
  if (auto c = tx->Commit(); !c) return Fail(Wrapf(c.error(), "保存包失败: {}", c.error()));
  if (changes.fresh > 0 || changes.archs_changed || !gone.empty()) CatalogueChanged();
  if (changes.fresh > 0) ScheduleAnalyze();
  if (changes.fresh > 0) PackagesAddedCounter().Inc({}, static_cast<double>(changes.fresh));
  return {};
}

}  // namespace

const std::vector<std::string>& SupportedArchs() {
  static const std::vector<std::string> archs = {"x86_64", "aarch64"};
  return archs;
}

bool IsSupportedArch(const std::string& arch) {
  const auto& a = SupportedArchs();
  return std::find(a.begin(), a.end(), arch) != a.end();
}

Result<void> AddRepo(Repo& repo) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  for (const auto& it : repo.URLs) {
    if (auto r = CheckURLConnectivity(it.URL, repo.SSLVerify); !r)
      return Fail(Wrapf(r.error(), "验证软件源URL连通性失败: {}", r.error()));
  }
  RepoDAO dao{0, repo.RepoID, repo.RepoName, repo.GPGCheck, repo.GPGKey, std::nullopt, false,
              repo.SSLVerify};
  std::vector<RepoItemDAO> items;
  for (const auto& it : repo.URLs) items.push_back({0, 0, it.URL, it.Architecture, ""});
  auto id = CreateRepoWithItems(**d, dao, items);
  if (!id) return Fail(id.error());
  repo.ID = *id;
  return {};
}

Result<void> UpdateRepo(const Repo& repo) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto stored = GetRepoByID(**d, repo.ID);
  if (!stored) return Fail(Wrapf(stored.error(), "查询软件源失败: {}", stored.error()));
  if (stored->Syncing) return Fail("软件源正在同步中，无法修改");
  if (!repo.RepoID.empty() && repo.RepoID != stored->RepoID) {
    auto exists = IsRepoIDExists(**d, repo.RepoID, repo.ID);
    if (!exists) return Fail(Wrapf(exists.error(), "检查软件源简称是否存在失败: {}", exists.error()));
    if (*exists) return Fail("软件源简称已存在");
  }
  auto current = GetItemsByRepo(**d, repo.ID);
  if (!current) return Fail(Wrapf(current.error(), "查询软件源URL列表失败: {}", current.error()));
  for (const auto& it : repo.URLs) {
    if (auto r = CheckURLConnectivity(it.URL, repo.SSLVerify); !r)
      return Fail(Wrapf(r.error(), "验证软件源URL连通性失败: {}", r.error()));
  }
  RepoDAO dao = *stored;
  if (!repo.RepoID.empty()) dao.RepoID = repo.RepoID;
  if (!repo.RepoName.empty()) dao.RepoName = repo.RepoName;
  dao.GPGCheck = repo.GPGCheck;
  dao.GPGKey = repo.GPGKey;
  dao.SSLVerify = repo.SSLVerify;
  std::optional<std::vector<RepoItemDAO>> items;
  if (!repo.URLs.empty()) {
    items.emplace();
    for (const auto& it : repo.URLs) items->push_back({0, repo.ID, it.URL, it.Architecture, ""});
  }
  return UpdateRepoWithItems(**d, dao, items);
}

Result<void> DeleteRepo(int64_t id) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto stored = GetRepoByID(**d, id);
  if (!stored) return Fail(Wrapf(stored.error(), "获取软件源失败: {}", stored.error()));
  if (stored->Syncing) return Fail("软件源正在同步中，无法删除");
  if (auto r = DeleteRepoWithItems(**d, id); !r)
    return Fail(Wrapf(r.error(), "删除软件源失败: {}", r.error()));
  auto cleaned = CleanPackagesByRepoID(**d, id);
  CatalogueChanged();
  if (!cleaned) return Fail(Wrapf(cleaned.error(), "删除软件源下软件包失败: {}", cleaned.error()));
  return {};
}

Result<Repo> GetRepo(int64_t id) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto stored = GetRepoByID(**d, id);
  if (!stored) return Fail(Wrapf(stored.error(), "获取软件源失败: {}", stored.error()));
  auto items = GetItemsByRepo(**d, id);
  if (!items) return Fail(Wrapf(items.error(), "获取软件源URL列表失败: {}", items.error()));
  Repo out{stored->ID, stored->RepoID, stored->RepoName, {}, stored->GPGCheck, stored->GPGKey,
           stored->SSLVerify, SyncTimeText(stored->SyncTime), false};
  for (const auto& it : *items) out.URLs.push_back({it.ID, it.URL, it.Arch, it.ParentID});
  return out;
}

Result<RepoListResult> GetRepoList(int64_t page, int64_t page_size,
                                   const std::vector<std::string>& archs) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto list = StoreGetRepoList(**d, page, page_size, archs);
  if (!list) return Fail(Wrapf(list.error(), "获取软件源列表失败: {}", list.error()));
  RepoListResult out;
  out.Total = list->total;
  for (const auto& [r, items] : list->items) {
    Repo repo{r.ID, r.RepoID, r.RepoName, {}, r.GPGCheck, r.GPGKey, r.SSLVerify,
              SyncTimeText(r.SyncTime), r.Syncing};
    for (const auto& it : items) repo.URLs.push_back({0, it.URL, it.Arch, r.ID});
    out.RepoList.push_back(std::move(repo));
  }
  return out;
}

db::Statement RepoListStatement(int64_t page, int64_t page_size,
                                const std::vector<std::string>& archs) {
  return StoreRepoListStatement(page, page_size, archs);
}

Result<void> SyncRepo(int64_t id) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto source = GetRepoByID(**d, id);
  if (!source) return Fail(Wrapf(source.error(), "获取软件源失败: {}", source.error()));
  if (source->Syncing) return Fail("软件源已在同步中");
  auto started = StoreTryStartSync(**d, id);
  if (!started) return Fail(Wrapf(started.error(), "更新同步状态失败: {}", started.error()));
  if (!*started) return Fail("软件源已在同步中");
  std::stop_token stop = ShutdownToken();
  auto sync_start = std::chrono::steady_clock::now();
  auto result = RunSync(**d, id, *source, stop);
  SyncsCounter().Inc();
  if (!result) SyncFailuresCounter().Inc();
  SyncDuration().Observe(
      {}, std::chrono::duration<double>(std::chrono::steady_clock::now() - sync_start).count());
  ClearSyncFlag(id);
  // A sync allocates tens of megabytes of short-lived rows: give the freed pages back.
  malloc_trim(0);
  if (!result && stop.stop_requested()) {
    L().Warnf("服务正在关闭，软件源 {} 的同步已中止", id);
    return Fail(kSyncAbandoned);
  }
  return result;
}

db::Statement PackagePageStatement(const PackageFilters& f, int64_t page, int64_t page_size) {
  return StorePackagePageStatement(f, page, page_size);
}

db::Statement PackagesByIDsStatement(const std::vector<int64_t>& ids) {
  return StorePackagesByIDsStatement(ids);
}

Result<Page<PackageResult>> GetPackagesByConditions(const PackageFilters& f, int64_t page,
                                                    int64_t page_size) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  Page<PackageResult> out;
  auto rows = StoreReadPackages(**d, StorePackagePageStatement(f, page, page_size));
  if (!rows) return Fail(rows.error());
  out.items = std::move(*rows);
  // Counting every match costs far more than the page; totals are kept until the catalogue
  // changes (every change goes through this service).
  db::Statement count = StorePackageCountStatement(f);
  std::string cache_key = count.sql;
  for (const auto& p : count.params) cache_key += "\x1f" + p.value.value_or("");
  uint64_t gen = g_catalogue_generation.load();
  {
    std::lock_guard lock(g_totals_mu);
    auto it = g_totals.find(cache_key);
    if (it != g_totals.end() && it->second.first == gen) {
      out.total = it->second.second;
      return out;
    }
  }
  auto total = StoreCountPackages(**d, count);
  if (!total) return Fail(total.error());
  out.total = *total;
  {
    std::lock_guard lock(g_totals_mu);
    if (g_totals.size() > 10000) g_totals.clear();
    g_totals[cache_key] = {gen, *total};
  }
  return out;
}

Result<std::vector<PackageResult>> GetPackagesByIDs(const std::vector<int64_t>& ids) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  if (ids.empty()) return std::vector<PackageResult>();
  return StoreReadPackages(**d, StorePackagesByIDsStatement(ids));
}

Result<void> RepoService::Init() {
  L().Info("initializing repo service");
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  if (auto r = db::MigrateModels(RepoTables()); !r) {
    L().Errorf("初始化软件源数据库表失败: {}", r.error());
    return Fail(r.error());
  }
  // Indexes of earlier versions that the ones above replace (each costs time on every sync).
  if (auto r = StoreDropOldPackageIndexes(*d); !r)
    L().Warnf("删除旧的软件包索引失败: {}", r.error());
  // A process that died during a sync left its flag set and its metadata directory behind; no
  // sync runs at start.
  if (auto r = StoreClearSyncFlags(*d); !r) return Fail(r.error());
  RemoveLeftoverCacheDirs();
  // Substring search of package names uses a trigram index when the extension is available.
  auto ext = StoreCreateTrigramExtension(*d);
  if (ext) {
    if (auto ix = StoreCreateNameTrigramIndex(*d); !ix)
      L().Warnf("创建软件包名称三元组索引失败，搜索将使用顺序扫描: {}", ix.error());
  } else {
    L().Warnf("pg_trgm 扩展不可用，软件包搜索将使用顺序扫描: {}", ext.error());
  }
  return {};
}

Result<void> RepoService::Launch() {
  L().Info("launching repo service");
  StartAnalyzer();
  return {};
}

Result<void> RepoService::Stop() {
  L().Info("stopping repo service");
  StopAnalyzer();
  StopFlagClearer();
  return {};
}

}  // namespace tamri::repo
