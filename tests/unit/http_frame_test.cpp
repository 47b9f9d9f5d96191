#include <gtest/gtest.h>

#include "http/binding.h"
#include "http/client_ip.h"
#include "http/envelope.h"
#include "http/pagination.h"
#include "http/router.h"
#include "http/server.h"

#include <future>
#include <thread>

#include "clients/httpclient/http_client.h"
#include "support/test_support.h"

namespace tamri::http {
namespace {

TEST(RouterTest, MiddlewareOrderThrowingHandlerAndBodyLimit) {
  Router router;
  std::vector<std::string> trace;
  Route ok{"GET", "/a", {}, [&](Request&) { trace.push_back("handler"); return Ok(); }};
  ok.middleware.push_back([&](Request& r) -> std::optional<Response> {
    trace.push_back("mw");
    r.response_headers.emplace_back("Set-Cookie", "token=x");
    return std::nullopt;
  });
  ASSERT_TRUE(router.Add(ok));
  auto again = router.Add(Route{"GET", "/a", {}, [](Request&) { return Ok(); }});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "duplicate route: GET /a");
  ASSERT_TRUE(router.Add(Route{"POST", "/a", {}, [](Request&) { return Ok(); }}));
  router.Add(Route{"GET", "/stop", {[](Request&) -> std::optional<Response> {
                                      return ResponseError(kUnauthenticated, "未登录或登录已过期");
                                    }},
                   [&](Request&) -> Response { ADD_FAILURE() << "handler ran after a stop"; return Ok(); }});
  router.Add(Route{"GET", "/boom", {}, [](Request&) -> Response { throw std::runtime_error("x"); }});
  Route small{"POST", "/small", {}, [](Request&) { return Ok(); }};
  small.max_body = 4;
  router.Add(small);

  Request req{.method = "GET", .path = "/a"};
  Response r = router.Dispatch(req);
  EXPECT_EQ(trace, (std::vector<std::string>{"mw", "handler"}));
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.body, R"({"code":0,"data":null})");

  Request stop{.method = "GET", .path = "/stop"};
  EXPECT_EQ(router.Dispatch(stop).body, R"({"code":-2,"error":"未登录或登录已过期"})");
  Request boom{.method = "GET", .path = "/boom"};
  EXPECT_EQ(router.Dispatch(boom).status, 500);
  Request big{.method = "POST", .path = "/small", .body = "12345"};
  EXPECT_EQ(router.Dispatch(big).body.find("\"code\":-1"), 1u);
  Request wrong{.method = "PUT", .path = "/a"};
  EXPECT_EQ(router.Dispatch(wrong).status, 404);
}

// A slow route holding every slow worker must not hold up short routes, and escaped paths
// reach the route they name.
TEST(ServerTest, SlowRoutesOwnPoolAndEscapedPaths) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  auto router = std::make_shared<Router>();
  Route slow{"GET", "/slow", {}, [&](Request&) {
               entered.set_value();
               released.wait();
               return Ok();
             }};
  slow.slow = true;
  router->Add(slow);
  router->Add(Route{"GET", "/a-b/c d", {}, [](Request& r) { return Ok(Json(r.path)); }});
  ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = tamri::testing::FreePort();
  opts.access_log = false;
  opts.workers = 1;
  opts.slow_workers = 1;
  ASSERT_TRUE(StartServer(opts, router, false));
  std::string base = "http://127.0.0.1:" + std::to_string(opts.port);
  httpclient::Client client;
  auto slow_call = std::async(std::launch::async, [&] {
    return client.Do({.url = base + "/slow", .timeout = std::chrono::seconds(10)});
  });
  entered.get_future().wait();
  auto fast = client.Do({.url = base + "/a%2Db/c%20d", .timeout = std::chrono::seconds(5)});
  release.set_value();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
  EXPECT_EQ(fast->body, R"({"code":0,"data":"/a-b/c d"})");
  auto done = slow_call.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  StopServer();
}

TEST(BinderTest, ValidatorStyleMessages) {
  struct Case {
    std::string body;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"name":"x","age":3})", ""},
           {R"({"age":3})", "Key: 'Rec.Name' Error:Field validation for 'Name' failed on the 'required' tag"},
           {R"({})",
            "Key: 'Rec.Name' Error:Field validation for 'Name' failed on the 'required' tag\n"
            "Key: 'Rec.Age' Error:Field validation for 'Age' failed on the 'gt' tag"},
           {R"({"name":5,"age":3})", "json: cannot unmarshal number into Go struct field Rec.name of type string"},
           {R"({"name":"x","age":"3"})", "json: cannot unmarshal string into Go struct field Rec.age of type int"},
           {R"({"name":"x","age":3,"email":"nope"})", "Key: 'Rec.Email' Error:Field validation for 'Email' failed on the 'email' tag"},
           {"", "EOF"},
           // A number too large for a double is a decoding error, not an escaping exception
           // (found by fuzzing).
           {R"({"name":"x","age":1e400})", "number overflow parsing '1e400'"},
       }) {
    Request req{.body = c.body};
    std::string name, email;
    int64_t age = 0;
    auto b = Binder::JSON(req, "Rec");
    b.Str("name", "Name", &name, Required())
        .Int("age", "Age", &age, Rules{.gt = 0})
        .Str("email", "Email", &email, Rules{.email = true, .omitempty = true});
    EXPECT_EQ(b.Error(), c.want) << c.body;
  }
  Request q{.query = ParseQuery("page=abc")};
  int64_t page = 1;
  auto b = Binder::Query(q, "Pagination");
  b.Int("page", "Page", &page);
  EXPECT_EQ(b.Error(), "strconv.ParseInt: parsing \"abc\": invalid syntax");
}

TEST(PaginationTest, Clamps) {
  for (auto [page, size, want_page, want_size] : std::vector<std::tuple<int, int, int, int>>{
           {0, 500, 1, 100}, {-3, 0, 1, 10}, {2, 20, 2, 20}}) {
    Pagination p{page, size};
    p.Validate();
    EXPECT_EQ(p.Page, want_page);
    EXPECT_EQ(p.PageSize, want_size);
  }
}

TEST(ClientIPTest, OnlyTrustedPeersForward) {
  TrustedProxies trusted({"10.0.0.0/8", "::1", "bogus"});
  Request req{.headers = {{"x-forwarded-for", "198.51.100.7, 10.1.1.1"}, {"x-real-ip", "192.0.2.1"}}};
  EXPECT_EQ(ClientIP("203.0.113.5", req, trusted), "203.0.113.5");
  EXPECT_EQ(ClientIP("10.2.3.4", req, trusted), "198.51.100.7");
  EXPECT_EQ(ClientIP("::1", req, trusted), "198.51.100.7");
  Request real{.headers = {{"x-real-ip", "192.0.2.1"}}};
  EXPECT_EQ(ClientIP("10.2.3.4", real, trusted), "192.0.2.1");
  EXPECT_EQ(ClientIP("10.2.3.4", real, TrustedProxies()), "10.2.3.4");
}

}  // namespace
}  // namespace tamri::http
