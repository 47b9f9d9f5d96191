// HTTP handlers of /templates: bind the request, call the template operations, answer.
#pragma once

#include "http/request.h"

namespace tamri::data_template::api {

http::Response GetTemplateVersion(http::Request& req);
http::Response GetTemplateList(http::Request& req);
http::Response UploadTemplate(http::Request& req);

}  // namespace tamri::data_template::api
