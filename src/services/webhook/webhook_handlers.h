// HTTP handlers of the webhook endpoints: bind, call the service, answer the envelope.
#pragma once

#include <string_view>

#include "http/request.h"

namespace tamri::webhook::api {

http::Response GetWebhookList(http::Request& req);
http::Response GetWebhook(http::Request& req);
http::Response CreateWebhook(http::Request& req);
http::Response UpdateWebhook(http::Request& req);
http::Response DeleteWebhook(http::Request& req);

// Whether the text passes the request binder's "url" rule: a scheme and then a host, an opaque
// part or a fragment; "file:/..." always passes.
bool IsURL(std::string_view s);

}  // namespace tamri::webhook::api
