// HTTP handlers of /registry: bind the request, call the registry operations, answer.
#pragma once

#include "http/request.h"

namespace tamri::registry::api {

http::Response GetRegistryList(http::Request& req);
http::Response GetRegistry(http::Request& req);
http::Response CreateRegistry(http::Request& req);
http::Response UpdateRegistry(http::Request& req);
http::Response DeleteRegistry(http::Request& req);

}  // namespace tamri::registry::api
