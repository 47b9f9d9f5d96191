// What the people and machines that run the service use: the probes, the metrics and the API
// description, outside the API's own domains.
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.h"
#include "http/router.h"

namespace tamri {

// Whether every service of the start-up list passed Init (the readiness probe waits for it).
void SetServicesInitialised(bool all);

// GET /livez (the process answers), GET /readyz (services initialised and the database answers
// within a second; 503 with the reason otherwise) and GET /metrics (the Prometheus text; when
// `server.metricsAllow` lists addresses, only peers among them get it).
Result<void> AddOperationRoutes(http::Router& router);

// GET /api/v1/openapi.json: the API description built into the binary (docs/openapi.json).
http::Response GetOpenAPIDocument(http::Request& req);

// The server's request observer: counts answers by route pattern, method and status and keeps
// their latency histogram.
void ObserveRequest(std::string_view route, std::string_view method, int status,
                    std::chrono::steady_clock::duration took);

// The readers of values kept elsewhere (connection pool, webhook deliveries, process, tasks by
// status, the download cache). Adding a gauge is one metrics::AddGauge call here.
void RegisterMetricReaders();

// The API description (docs/openapi.json), as built into the binary.
std::string_view OpenAPIDocument();

}  // namespace tamri
