// HTTP handlers of /build (definitions): bind the request, call the build operations, answer.
#pragma once

#include "http/request.h"

namespace tamri::build::api {

http::Response CreateAPPImages(http::Request& req);
http::Response CreateBaseImages(http::Request& req);
http::Response GetBuildlist(http::Request& req);
http::Response GetBuildDetail(http::Request& req);
http::Response DeleteBuild(http::Request& req);

}  // namespace tamri::build::api
