// HTTP handlers of /build (definitions): bind the request, call the build operations, answer.
#pragma once

#include <vector>

#include "db/db.h"
#include "http/request.h"

namespace tamri::build::api {

// The page read of GetBuildlist, sent with the session check.
std::vector<db::Statement> ReadAheadBuildList(const http::Request& req);

http::Response CreateAPPImages(http::Request& req);
http::Response CreateBaseImages(http::Request& req);
http::Response GetBuildlist(http::Request& req);
http::Response GetBuildDetail(http::Request& req);
http::Response DeleteBuild(http::Request& req);

}  // namespace tamri::build::api
