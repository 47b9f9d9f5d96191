// HTTP handlers of /image_download: request an archive, poll its status, download it.
#pragma once

#include "http/request.h"

namespace tamri::imagedownload::api {

http::Response LatestImageDownload(http::Request& req);
http::Response SpecifiedImageDownload(http::Request& req);
http::Response CheckDownloadStatus(http::Request& req);
http::Response DownloadByFileName(http::Request& req);

}  // namespace tamri::imagedownload::api
