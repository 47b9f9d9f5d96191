// HTTP handlers of /signature: bind the upload, call the signing operations, answer.
#pragma once

#include <cstddef>

#include "http/request.h"

namespace tamri::imagesign::api {

// Largest accepted key file (server.maxSignatureUploadBytes, 1 MiB by default).
size_t MaxSignatureBytes();

http::Response UploadSignature(http::Request& req);
http::Response GetSignatureStatus(http::Request& req);

}  // namespace tamri::imagesign::api
