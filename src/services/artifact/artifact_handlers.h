// HTTP handlers of /artifact (files): bind the request, call the artifact operations, answer.
#pragma once

#include "http/request.h"

namespace tamri::artifact::api {

http::Response GetArtifactFile(http::Request& req);
http::Response GetArtifactByTaskUUID(http::Request& req);

}  // namespace tamri::artifact::api
