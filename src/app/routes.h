#pragma once

#include <memory>

#include "core/error.h"
#include "http/router.h"

namespace tamri {

// The router of the API's route table (src/app/routes.cpp). Fails on a route listed twice.
Result<std::shared_ptr<http::Router>> BuildRouter();

}  // namespace tamri
