// Image downloads: requests that reserve room in the archive cache and queue a pull, the
// workers that pull images into archives, the status and transfer operations the handlers
// call, and the service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clients/registry/client.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/service.h"
#include "services/imagedownload/cache_manager.h"

namespace tamri::imagedownload {

// Where archives live: TAMRI_CACHE_DIR when set and non-empty, else
// "/var/lib/tamri/download_cache/" on the "legacy" platform and "/download_cache/" otherwise;
// archives go into its "tar_cache" directory ("image_cache" is reported, never used).
struct CacheDirs {
  std::string CacheDir;
  std::string ImageCacheDir;
  std::string TarCacheDir;
};
CacheDirs InitCacheDirs();

// The latest successful image of a build for one architecture, with the current registry.
struct imageInfo {
  std::string Registry;  // URL without scheme
  std::string Project;
  std::string Repo;
  std::string Tag;
  std::string SHA256;
  std::string Username;
  std::string Password;
};

// A name that cannot be an archive's (it would leave the cache directory); handlers answer it
// as invalid input. Test with Error::Has(kInvalidNameTag).
inline constexpr std::string_view kInvalidNameTag = "imagedownload.invalid_name";
// A download of an archive that is not complete yet; the message names the status text.
inline constexpr std::string_view kNotReadyTag = "imagedownload.not_ready";

// "<repo>_<tag>_<first 8 of sha256>_<arch>.tar", each "/" of the repository written as "_".
// The repository (after that), the tag, the digest's first 8 characters and the architecture
// must each match [A-Za-z0-9][A-Za-z0-9_.-]*; otherwise an Invalid error tagged
// kInvalidNameTag ("无效的请求参数").
Result<std::string> ArchiveFileName(std::string_view repo, std::string_view tag,
                                    std::string_view sha256, std::string_view arch);
// A name the status and download routes accept: one path component, not "." or "..".
bool IsPlainBaseName(std::string_view name);
// The tar directory joined with an archive's base name.
std::string ArchivePath(std::string_view file_name);

// Reserve and queue the latest successful image of the build for `arch`; the archive path.
Result<std::string> LatestDownload(int64_t build_id, const std::string& arch);
// The same for a named image from the current registry (the digest decides what is pulled;
// the architecture only names the file).
Result<std::string> SpecifiedDownload(const std::string& arch, const std::string& project,
                                      const std::string& repo, const std::string& tag,
                                      const std::string& sha256);
// No entry: NotFound "文件不存在或已被清理".
Result<CacheItemStatus> GetDownloadStatus(const std::string& path);
// One more (true) or one fewer (false) HTTP transfer of the file in progress.
void MarkFileInTransfer(const std::string& path, bool in_transfer);
// Marks a completed archive in transfer and returns its entry. No entry: NotFound
// "文件不存在或已被清理"; not complete: an error tagged kNotReadyTag whose message is the
// status text. The caller ends the transfer with MarkFileInTransfer(path, false).
Result<CacheItem> BeginFileTransfer(const std::string& path);
Result<imageInfo> GetImageInfo(int64_t build_id, const std::string& arch);

// What the archive cache holds: its bytes (the room reserved for archives being pulled
// included), its entries and its limit.
struct CacheUsage {
  int64_t bytes = 0;
  size_t entries = 0;
  int64_t max_bytes = 0;
};
// None before the service's Init.
std::optional<CacheUsage> GetCacheUsage();

// Limits that tests turn down; production uses the defaults.
struct ImageDownloadOptions {
  int64_t max_cache_size = kDefaultMaxCacheSize;
  size_t workers = 10;
  size_t queue_capacity = 1024;
  // Free space of the cache's file system; none: statvfs.
  std::function<Result<int64_t>(const std::string& dir)> free_space;
};

class ImageDownloadService : public Service {
 public:
  // `clients` makes the registry clients of the requests and the workers (none: every request
  // fails as a registry that cannot be reached).
  explicit ImageDownloadService(std::shared_ptr<registry_client::ClientFactory> clients,
                                const Clock* clock = &SystemTime(),
                                ImageDownloadOptions options = {});
  ~ImageDownloadService() override;
  std::string Name() const override { return "ImageDownloadService"; }
  // Makes the directories and the cache manager (loading the archives on disk) and installs
  // them for the functions above.
  Result<void> Init() override;
  // Starts the recycle loop and the download workers.
  Result<void> Launch() override;
  // Ends the workers (running pulls are cut off, queued tasks dropped) and waits for them,
  // then ends the recycle loop.
  Result<void> Stop() override;

  struct Downloader;

 private:
  std::shared_ptr<registry_client::ClientFactory> clients_;
  const Clock* clock_;
  ImageDownloadOptions options_;
  std::shared_ptr<Downloader> downloader_;
};

}  // namespace tamri::imagedownload
