#include <gtest/gtest.h>

#include <set>

#include "app/routes.h"

namespace tamri {
namespace {

// The route table builds (the router refuses a method and path listed twice), and every route
// but the public ones answers a caller without a session with -2 before its handler runs,
// whatever the size of the body.
TEST(RouteTableTest, EveryRouteIsUniqueAndAllButThePublicOnesCheckTheSession) {
  auto router = BuildRouter();
  ASSERT_TRUE(router) << router.error().message();
  const std::set<std::pair<std::string, std::string>> kPublic = {
      {"POST", "/api/v1/auth/login"},
      {"POST", "/api/v1/auth/oauth/login"},
      {"GET", "/api/v1/auth/oauth/callback"},
      {"GET", "/api/v1/platform/version"},
      {"GET", "/api/v1/platform/info"},
      {"GET", "/api/v1/openapi.json"},
      {"GET", "/livez"},
      {"GET", "/readyz"},
      {"GET", "/metrics"},
  };
  std::set<std::pair<std::string, std::string>> public_seen;
  for (const http::Route& route : (*router)->routes()) {
    if (kPublic.contains({route.method, route.path})) {
      public_seen.insert({route.method, route.path});
      continue;
    }
    const std::string kNoSession = R"({"code":-2,"error":"未登录或登录已过期"})";
    http::Request req{.method = route.method, .path = route.path};
    EXPECT_EQ(http::Router::Run(route, req).body, kNoSession) << route.method << " " << route.path;
    // A body above the route's limit is no reason to skip the session check, and the check
    // also runs on the headers alone, before a large body is read.
    http::Request big{
        .method = route.method, .path = route.path, .body = std::string(route.max_body + 1, 'x')};
    EXPECT_EQ(http::Router::Run(route, big).body, kNoSession) << route.method << " " << route.path;
    ASSERT_TRUE(route.precheck) << route.method << " " << route.path;
    http::Request head{.method = route.method, .path = route.path};
    auto refused = route.precheck(head);
    ASSERT_TRUE(refused.has_value()) << route.method << " " << route.path;
    EXPECT_EQ(refused->body, kNoSession);
  }
  EXPECT_EQ(public_seen, kPublic);
}

}  // namespace
}  // namespace tamri
