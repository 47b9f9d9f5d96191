// HTTP handlers of /audit: bind the request, call the audit operations, answer.
#pragma once

#include "http/request.h"

namespace tamri::audit::api {

http::Response GetAuditLogList(http::Request& req);
http::Response DeleteAuditLog(http::Request& req);
http::Response GetAuditOperationList(http::Request& req);

}  // namespace tamri::audit::api
