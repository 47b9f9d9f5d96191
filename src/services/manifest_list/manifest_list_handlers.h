// HTTP handlers of the manifest-list routes under /artifact.
#pragma once

#include "http/request.h"

namespace tamri::manifest_list::api {

http::Response QueryManifestList(http::Request& req);
http::Response GetTagsByImageProjectRepo(http::Request& req);
http::Response GetRelatedImagesList(http::Request& req);
http::Response UpdateImageTag(http::Request& req);
http::Response DeleteManifestList(http::Request& req);

}  // namespace tamri::manifest_list::api
