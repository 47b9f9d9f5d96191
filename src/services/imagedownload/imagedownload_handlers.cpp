// HTTP handlers of /image_download.
#include "services/imagedownload/imagedownload_handlers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "http/binding.h"
#include "http/envelope.h"
#include "http/file_response.h"
#include "services/imagedownload/imagedownload_service.h"

namespace tamri::imagedownload::api {

using namespace tamri::http;

namespace {

// Turns HTTP queries into calls on the download service and maps the results back to responses. A
// client first submits a request, by build and architecture or by explicit image coordinates, and
// gets a file name back. It then polls with that name until the archive is complete and fetches it
// with the same name. No state is kept here between calls, but the fetch takes a transfer mark on
// the cache entry that has to be released on every way out.
constexpr const char* kBadRequest = "无效的请求参数";

// Only an error tagged as an invalid name is the caller's fault and answered as such; any other
// failure is reported as internal with its cause.
Response Submitted(const Result<std::string>& path) {
  if (!path) {
    if (path.error().Has(kInvalidNameTag)) return ResponseError(kInvalid, kBadRequest);
    return ResponseError(kInternal, path.error(), "下载镜像失败: ");
  }
  Json data;
  data["message"] = "已提交下载任务";
  // Just the base name is returned, never the server's directory; BindFileName later turns it back
  // into the same path.
  data["file_name"] = std::filesystem::path(*path).filename().string();
  return Ok(std::move(data));
}

// The `filename` query parameter as an archive path; false when missing or not a base name.
bool BindFileName(const Request& req, std::string* path) {
  std::string name;
  auto b = Binder::Query(req, "FileNameRequest");
  b.Str("filename", "FileName", &name, Required());
  if (!b.ok() || !IsPlainBaseName(name)) return false;
  *path = ArchivePath(name);
  return true;
}

}  // namespace

Response LatestImageDownload(Request& req) {
  int64_t build_id = 0;
  std::string arch;
  auto b = Binder::Query(req, "LatestDownloadRequest");
  b.Int("build_id", "BuildID", &build_id).Str("arch", "Arch", &arch);
  // Zero and empty are the defaults set above, so a parameter left out is refused here even though
  // the binder does not require it.
  if (!b.ok() || build_id == 0 || arch.empty()) return ResponseError(kInvalid, kBadRequest);
  return Submitted(LatestDownload(build_id, arch));
}

// Empty arch, repo or tag values pass this handler but are refused by ArchiveFileName, which
// Submitted then reports as a bad request.
Response SpecifiedImageDownload(Request& req) {
  std::string arch, project, repo, tag, sha256;
  auto b = Binder::Query(req, "SpecifiedDownloadRequest");
  b.Str("arch", "Arch", &arch)
      .Str("project", "Project", &project)
      .Str("repo", "Repo", &repo)
      .Str("tag", "Tag", &tag)
      .Str("sha256", "SHA256", &sha256);
  // The file name needs the digest's first 8 characters.
  if (!b.ok() || sha256.size() < 8) return ResponseError(kInvalid, kBadRequest);
  return Submitted(SpecifiedDownload(arch, project, repo, tag, sha256));
}

Response CheckDownloadStatus(Request& req) {
  std::string path;
  if (!BindFileName(req, &path)) return ResponseError(kInvalid, kBadRequest);
  auto status = GetDownloadStatus(path);
  if (!status) {
    if (status.error().Is(ErrorKind::NotFound)) return ResponseError(kNotFound, "文件名找不到");
    return ResponseError(kInternal, status.error());
  }
  const char* message = nullptr;
  switch (*status) {
    case CacheItemStatus::Pending:
      message = "等待下载中";
      break;
    case CacheItemStatus::Downloading:
      message = "下载中";
      break;
    case CacheItemStatus::Completed:
      message = "下载已完成";
      break;
    // A Failed entry ends up here, as does any value outside the enum.
    default:
      return ResponseError(kInternal, "内部错误");
  }
  Json data;
  data["message"] = message;
  data["status"] = static_cast<int>(*status);
  return Ok(std::move(data));
}

Response DownloadByFileName(Request& req) {
  std::string path;
  if (!BindFileName(req, &path)) return ResponseError(kInvalid, kBadRequest);
  // Success means the entry is now marked in transfer, so each return below must lead to exactly
  // one MarkFileInTransfer(path, false).
  auto item = BeginFileTransfer(path);
  if (!item) {
    if (item.error().Is(ErrorKind::NotFound))
      return ResponseError(kNotFound, item.error(), "文件不存在或已被清理: ");
    if (item.error().Has(kNotReadyTag))
      return ResponseError(kForbidden, item.error(), "文件尚未准备就绪，当前状态: ");
    return ResponseError(kInternal, item.error());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::string cause = std::strerror(errno);
    MarkFileInTransfer(path, false);
    return ResponseError(kInternal, "获取文件信息失败: " + cause);
  }
  // The sum is in nanoseconds and is cast down because system_clock may tick more coarsely; 5 s
  // plus 250000000 ns becomes 5.25 s after the epoch.
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  std::string base = std::filesystem::path(path).filename().string();
  // The callback releases the mark whatever its bool says. It holds its own copy of the path,
  // since the local is gone once this function returns.
  Response r = FileResponse(req, path, static_cast<uint64_t>(st.st_size), modified,
                            [path](bool) { MarkFileInTransfer(path, false); });
  r.headers.emplace_back("X-Status-Code", "0");
  r.headers.emplace_back("X-Message", "success");
  r.headers.emplace_back("Content-Disposition", "attachment; filename=" + base);
  r.headers.emplace_back("Content-Transfer-Encoding", "binary");
  r.headers.emplace_back("Content-Description", "File Transfer");
  return r;
}

}  // namespace tamri::imagedownload::api
