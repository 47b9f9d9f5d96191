// HTTP handlers of /user: bind the request, call the user operations, answer.
#pragma once

#include <vector>

#include "db/db.h"
#include "http/request.h"

namespace tamri::user::api {

http::Response GetUserDetail(http::Request& req);
http::Response ChangePassword(http::Request& req);
http::Response UpdateUserInfo(http::Request& req);
http::Response GetUserPermissions(http::Request& req);
http::Response CreateUser(http::Request& req);
http::Response DeleteUser(http::Request& req);
http::Response UpdateUser(http::Request& req);
http::Response ResetPassword(http::Request& req);
http::Response GetUserList(http::Request& req);
// The page read GetUserList makes for this request.
std::vector<db::Statement> ReadAheadUserList(const http::Request& req);

}  // namespace tamri::user::api
