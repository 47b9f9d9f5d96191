#include <gtest/gtest.h>

#include <set>

#include "app/routes.h"

namespace tamri {
namespace {

// The route table builds (the router refuses a method and path listed twice), and every route
// but the public ones answers a caller without a session with -2 before its handler runs.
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
    http::Request req{.method = route.method, .path = route.path};
    EXPECT_EQ(http::Router::Run(route, req).body, R"({"code":-2,"error":"未登录或登录已过期"})")
        << route.method << " " << route.path;
  }
  EXPECT_EQ(public_seen, kPublic);
}

}  // namespace
}  // namespace tamri
