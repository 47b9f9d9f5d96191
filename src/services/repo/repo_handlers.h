// HTTP handlers of /repo and /build/packages: bind the request, call the source operations,
// answer.
#pragma once

#include <vector>

#include "db/db.h"
#include "http/request.h"

namespace tamri::repo::api {

http::Response GetRepoList(http::Request& req);
http::Response AddRepo(http::Request& req);
http::Response DeleteRepo(http::Request& req);
http::Response UpdateRepo(http::Request& req);
http::Response SyncRepo(http::Request& req);
http::Response GetPackages(http::Request& req);
http::Response GetPackagesByIDs(http::Request& req);
// The reads GetPackages and GetPackagesByIDs make for this request.
std::vector<db::Statement> ReadAheadRepoList(const http::Request& req);
std::vector<db::Statement> ReadAheadPackages(const http::Request& req);
std::vector<db::Statement> ReadAheadPackagesByIDs(const http::Request& req);

}  // namespace tamri::repo::api
