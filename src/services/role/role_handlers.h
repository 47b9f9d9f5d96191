// HTTP handlers of /role: bind the request, call the role operations, answer.
#pragma once

#include <vector>

#include "db/db.h"
#include "http/request.h"

namespace tamri::role::api {

http::Response CreateRole(http::Request& req);
http::Response DeleteRole(http::Request& req);
http::Response UpdateRole(http::Request& req);
http::Response GetRoleList(http::Request& req);
// The page read GetRoleList makes for this request.
std::vector<db::Statement> ReadAheadRoleList(const http::Request& req);

}  // namespace tamri::role::api
