// HTTP handlers of /customconfig: bind the request, call the settings operations, answer.
#pragma once

#include "http/request.h"

namespace tamri::customconfig::api {

http::Response GetCustomConfig(http::Request& req);
http::Response SetCustomConfig(http::Request& req);

}  // namespace tamri::customconfig::api
