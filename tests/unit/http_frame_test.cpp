/*
 * Checks the HTTP layer from the inside out: route dispatch, request binding, the gate that splits
 * a byte stream into requests, body memory accounting, paging and client address rules. Most tests
 * call one class directly with hand-made requests or bytes. The server tests listen on a free
 * loopback port and must call StartServer before any client and StopServer at the end. Where
 * timing matters they use promises, raw sockets that hold back part of a body, and counters raised
 * in handlers, so an answer shows how far a request got before it was decided.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "clients/httpclient/http_client.h"
#include "http/binding.h"
#include "http/client_ip.h"
#include "http/envelope.h"
#include "http/pagination.h"
#include "http/router.h"
#include "http/server.h"
#include "http/server_gate.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace tamri::http {
namespace {

// Routes are keyed by method and path together: a second GET /a is refused with an error, while
// POST /a is accepted beside it. Dispatch is called without a server, so the order in trace comes
// from the router alone.
TEST(RouterTest, MiddlewareOrderThrowingHandlerAndBodyLimit) {
  Router router;
  std::vector<std::string> trace;
  Route ok{"GET", "/a", {}, [&](Request&) { trace.push_back("handler"); return Ok(); }};
  // Returning nullopt lets the request go on to the handler; returning a Response, as on /stop,
  // ends it there. The cookie is put on the request's response_headers and has to turn up in the
  // final Response, which is the single header counted below.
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
  // The return type must be spelled out: a lambda that only throws would deduce void. The
  // exception has to come back as a 500 response and not leave Dispatch.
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
  // Five bytes against a max_body of 4. The refusal is an envelope whose code field comes right
  // after the opening brace, hence position 1.
  Request big{.method = "POST", .path = "/small", .body = "12345"};
  EXPECT_EQ(router.Dispatch(big).body.find("\"code\":-1"), 1u);
  // /a exists for GET and POST only, and a method without a route is answered with 404, not 405.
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
  // The handler signals that it has started, then blocks until the test releases it. It may run
  // only once, because a second set_value on the same promise throws.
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
  // One worker of each kind makes the proof strict: a single blocked /slow request uses up the
  // whole slow pool, so /a-b/c d is answered only if it runs elsewhere.
  opts.workers = 1;
  opts.slow_workers = 1;
  ASSERT_TRUE(StartServer(opts, router, false));
  std::string base = "http://127.0.0.1:" + std::to_string(opts.port);
  httpclient::Client client;
  auto slow_call = std::async(std::launch::async, [&] {
    return client.Do({.url = base + "/slow", .timeout = std::chrono::seconds(10)});
  });
  // Without this wait the fast request could be served before the slow one holds its worker, and
  // the test would prove nothing.
  entered.get_future().wait();
  auto fast = client.Do({.url = base + "/a%2Db/c%20d", .timeout = std::chrono::seconds(5)});
  // The release comes before the first assertion on the fast call. A failed ASSERT returns at
  // once, and the destructor of the std::async future would then wait for a slow call that nobody
  // had released.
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
  // An empty want means the body binds without error. For {} both rules fail, as age stays 0 and 0
  // is not greater than 0, and the messages are joined by a newline in binding order. Rule
  // failures use the field name (Name), type errors the JSON key (name). NUL is refused even in
  // keys and values that no binding asks for. Column 13 is the position of the \xff byte in its
  // body.
  for (const auto& c : std::vector<Case>{
           {R"({"name":"x","age":3})", ""},
           {R"({"age":3})",
            "Key: 'Rec.Name' Error:Field validation for 'Name' failed on the 'required' tag"},
           {R"({})",
            "Key: 'Rec.Name' Error:Field validation for 'Name' failed on the 'required' tag\n"
            "Key: 'Rec.Age' Error:Field validation for 'Age' failed on the 'gt' tag"},
           {R"({"name":5,"age":3})",
            "json: cannot unmarshal number into Go struct field Rec.name of type string"},
           {R"({"name":"x","age":"3"})",
            "json: cannot unmarshal string into Go struct field Rec.age of type int"},
           {R"({"name":"x","age":3,"email":"nope"})",
            "Key: 'Rec.Email' Error:Field validation for 'Email' failed on the 'email' tag"},
           {"", "EOF"},
           // A number too large for a double is a decoding error, not an escaping exception
           // (found by fuzzing).
           {R"({"name":"x","age":1e400})", "number overflow parsing '1e400'"},
           // Text a database column cannot hold is refused wherever it stands in the body.
           {R"({"name":"nul\u0000user","age":3})",
            "json: invalid text in Rec: contains a NUL character"},
           {R"({"name":"x","age":3,"extra":{"k":["a","\u0000"]}})",
            "json: invalid text in Rec: contains a NUL character"},
           {R"({"name":"x","age":3,"k\u0000":1})",
            "json: invalid text in Rec: contains a NUL character"},
           {"{\"name\":\"bad\xff\",\"age\":3}",
            "parse error at line 1, column 13: syntax error while parsing value - invalid string: "
            "ill-formed UTF-8 byte; last read: '\"bad\uFFFD'"},
           {R"({"name":"中文\ud83d\ude00","age":3})", ""},
       }) {
    Request req{.body = c.body};
    std::string name, email;
    int64_t age = 0;
    auto b = Binder::JSON(req, "Rec");
    // The email rule has omitempty, so bodies without an email pass, while a value that is present
    // must be well formed.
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
  // Text checks apply to the decoded value: %c3 opens a two-byte sequence that %28 cannot
  // continue. The tag case has a good value first, so every repeat of a parameter must be checked,
  // not just the first.
  for (auto [query, want] : std::vector<std::pair<std::string, std::string>>{
           {"name=%ff", "invalid text in Filter.name: is not valid UTF-8"},
           {"name=a%00b", "invalid text in Filter.name: contains a NUL character"},
           {"tag=ok&tag=%c3%28", "invalid text in Filter.tag: is not valid UTF-8"},
           {"name=%e4%b8%ad&tag=x", ""},
       }) {
    Request r{.query = ParseQuery(query)};
    std::string name;
    std::vector<std::string> tags;
    auto f = Binder::Query(r, "Filter");
    f.Str("name", "Name", &name).StrList("tag", "Tag", &tags);
    EXPECT_EQ(f.Error(), want) << query;
  }
}

// The gate stops at every head, whatever the pieces the bytes arrive in, and hands on what was
// decided: the request unchanged plus fields, or a bodiless request whose body is dropped.
TEST(RequestGateTest, HeadsWaitForTheDecisionAndBodiesPassOrDrop) {
  // Four requests back to back: a body with a length, a chunked one to be refused, one after a
  // stray empty line, and a chunked one with a trailer.
  const std::string stream =
      "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n"
      "\r\nGET /c HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
      "POST /d HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\nTrailer: t\r\n\r\n";
  // Added fields go after the client's own. The refused /b loses its Transfer-Encoding, Expect and
  // chunks and gets Content-Length: 0, so whatever reads the output waits for no body. The stray
  // empty line before /c disappears.
  const std::string want =
      "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nx-m: 1\r\n\r\nhello"
      "POST /b HTTP/1.1\r\nHost: h\r\nx-m: 2\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
      "GET /c HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
      "POST /d HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\nTrailer: t\r\n\r\n";
  // With size 1 every line end and chunk header is split across calls; with the full size a single
  // piece holds all four heads, and the gate must still stop at each.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{17}, stream.size()}) {
    RequestGate gate;
    std::string in, out;
    std::vector<std::string> heads;
    for (size_t at = 0; at < stream.size(); at += piece) {
      in += stream.substr(at, piece);
      // One piece may complete several heads, so Feed is repeated until it asks for more. After
      // each ready head, Pass or Refuse has to be called before the next Feed. Both in and out
      // live across the calls, as Feed takes bytes from one and appends to the other.
      while (true) {
        auto step = gate.Feed(in, out);
        ASSERT_NE(step, RequestGate::Step::Failed) << piece;
        if (step == RequestGate::Step::NeedInput) break;
        const RequestHead& h = gate.head();
        heads.push_back(fmt::format("{} {} {} {}", h.method, h.target, h.content_length.value_or(0),
                                    h.chunked));
        // The limit of 16 counts chunk data, not framing: the body of /d is 26 bytes on the wire
        // but carries only 4.
        if (h.target == "/b")
          gate.Refuse(out, {{"x-m", "2"}}, true);
        else
          gate.Pass(out, h.target == "/a?x=1" ? Headers{{"x-m", "1"}} : Headers{}, 16);
      }
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"POST /a?x=1 5 false", "POST /b 0 true",
                                               "GET /c 0 false", "POST /d 0 true"}))
        << piece;
    EXPECT_EQ(out, want) << piece;
    EXPECT_TRUE(in.empty());
  }
}

TEST(RequestGateTest, FailsOnOversizedHeadsUpgradesGarbageAndLongChunkedBodies) {
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t body_limit;
  };
  for (const auto& c : std::vector<Case>{
           {"head", "GET / HTTP/1.1\r\nX: " + std::string(40 << 10, 'a') + "\r\n\r\n", 0},
           {"upgrade", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n", 0},
           {"garbage", "\x01\x02 nonsense\r\n\r\n", 0},
           {"chunked",
            "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 4},
       }) {
    RequestGate gate;
    std::string in = c.bytes, out;
    auto step = gate.Feed(in, out);
    // Failure may come at the head or in the body behind it. The chunked case can be judged only
    // after Pass has set its limit of 4, which the 5-byte chunk exceeds.
    if (step == RequestGate::Step::HeadReady) {
      gate.Pass(out, {}, c.body_limit);
      step = gate.Feed(in, out);
    }
    EXPECT_EQ(step, RequestGate::Step::Failed) << c.name;
  }
}

// One reservation can hold shares of several budgets at once. A refused Take must change nothing:
// after a holds 60 of 100, asking for 41 fails and 40 still fits exactly.
TEST(BodyBudgetTest, ReservationsHoldTheirShareUntilTheyGo) {
  auto all = std::make_shared<BodyBudget>(100);
  auto some = std::make_shared<BodyBudget>(10);
  {
    BodyReservation a;
    EXPECT_TRUE(a.Take(some, 10));
    EXPECT_TRUE(a.Take(all, 60));
    BodyReservation b;
    EXPECT_FALSE(b.Take(some, 1));
    EXPECT_FALSE(b.Take(all, 41));
    EXPECT_TRUE(b.Take(all, 40));
    // Moving hands the shares over: the total stays at 60 + 40 = 100. When the scope ends they
    // must be given back once, not by both the old and the new owner, for the counts to reach
    // zero.
    BodyReservation moved = std::move(a);
    EXPECT_EQ(all->used(), 100u);
  }
  EXPECT_EQ(all->used(), 0u);
  EXPECT_EQ(some->used(), 0u);
}

// What a client without a session, or with a body too large or too many, can make the server
// hold: nothing of the body. Unknown paths, bodies above the route's limit and large bodies of
// callers without a session are answered from the headers; bodies beyond the memory budget get
// 503 unread; chunked bodies are bounded as they pass.
class GatedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    auto session = [this](Request& r) -> std::optional<Response> {
      if (r.Cookie("token") == "ok") return std::nullopt;
      return ResponseError(kUnauthenticated, "未登录或登录已过期");
    };
    Route echo{"POST", "/echo", {session}, [this](Request& r) {
                 handled_++;
                 return Ok(Json(r.body.size()));
               }};
    echo.max_body = 256 << 10;
    // The same session check serves as middleware and as precheck; only the precheck adds to the
    // counter, which tells the two paths apart.
    echo.precheck = [this, session](Request& r) {
      prechecks_++;
      return session(r);
    };
    router->Add(echo);
    Route plain{"GET", "/a", {}, [](Request&) { return Ok(); }};
    plain.max_body = 0;
    router->Add(plain);
    ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.port = tamri::testing::FreePort();
    opts.access_log = false;
    opts.max_body_memory = 0;  // raised to the largest route limit: 256 KiB
    port_ = opts.port;
    ASSERT_TRUE(StartServer(opts, router, false));
  }
  void TearDown() override { StopServer(); }
  // Builds the head only. Callers decide how much of the announced body to send, if any.
  static std::string Post(uint64_t length, bool session) {
    return fmt::format("POST /echo HTTP/1.1\r\nHost: t\r\n{}Content-Length: {}\r\n\r\n",
                       session ? "Cookie: token=ok\r\n" : "", length);
  }
  int port_ = 0;
  // Atomic because the server's threads raise them while the test thread reads them. The callbacks
  // capture this, so TearDown has to stop the server before the fixture goes.
  std::atomic<int> handled_{0};
  std::atomic<int> prechecks_{0};
};

TEST_F(GatedServerTest, AnswersFromTheHeadersWithoutTheBody) {
  struct Case {
    std::string head;
    int status;
    std::string body;
    bool closes;  // the refused body is too large to be read and dropped
  };
  // Just the heads are sent, so any answer proves that the server did not wait for the body. At
  // 300 KiB, above the 256 KiB limit, a caller without a session still gets the session error and
  // one with a session gets the size error.
  for (const auto& c : std::vector<Case>{
           {"POST /nowhere HTTP/1.1\r\nContent-Length: 82837504\r\n\r\n", 404, "", true},
           {Post(200 << 10, false), 200, R"({"code":-2,"error":"未登录或登录已过期"})", false},
           {Post(300 << 10, false), 200, R"({"code":-2,"error":"未登录或登录已过期"})", false},
           {Post(300 << 10, true), 200, R"({"code":-1,"error":"请求体过大，最大允许 262144 字节"})",
            false},
       }) {
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.head));
    auto r = conn.Read(std::chrono::seconds(5));
    ASSERT_TRUE(r.has_value()) << c.head;
    EXPECT_EQ(r->status, c.status) << c.head;
    if (!c.body.empty()) EXPECT_EQ(r->body, c.body) << c.head;
    if (c.closes) EXPECT_TRUE(conn.ClosedByPeer()) << c.head;
  }
  EXPECT_EQ(handled_, 0);
  // Only the 200 KiB request was prechecked: /nowhere has no route, and the 300 KiB bodies are
  // over the limit before a precheck is due. The session error at 300 KiB therefore came from the
  // middleware.
  EXPECT_EQ(prechecks_, 1);

  // A refused body that is read and dropped keeps the connection for the next request.
  testing::RawConnection conn(port_);
  // Both requests go out in one write. If the five bytes of hello were not dropped, the next
  // request line would begin with helloGET.
  ASSERT_TRUE(
      conn.Send("POST /nowhere HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /a HTTP/1.1\r\n\r\n"));
  auto missing = conn.Read();
  auto next = conn.Read();
  ASSERT_TRUE(missing && next);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(next->body, R"({"code":0,"data":null})");

  // Small bodies are read before the session check; large ones after the check of their head.
  uint64_t sent = 0;
  for (uint64_t size : {uint64_t{10}, uint64_t{200 << 10}}) {
    auto ok = conn.SendUntilAnswered(Post(size, true), size, &sent);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->body, fmt::format(R"({{"code":0,"data":{}}})", size));
  }
  // The 200 KiB body raised the count from 1 to 2; the 10-byte one went to the handler without a
  // precheck.
  EXPECT_EQ(prechecks_, 2);
  EXPECT_EQ(handled_, 2);
}

TEST_F(GatedServerTest, BodiesBeyondTheBudgetGet503AndChunkedBodiesAreBounded) {
  // One body holds 200 of the 256 KiB while it is being sent.
  testing::RawConnection holder(port_);
  // The budget is charged by the announced length, not by what has arrived: 1000 bytes are sent,
  // yet 200 KiB are taken.
  ASSERT_TRUE(holder.Send(Post(200 << 10, true) + std::string(1000, 'x')));
  // Gives the server time to reserve for the first body. Otherwise the second could be admitted
  // first, since 100 KiB alone fits.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testing::RawConnection other(port_);
  // 200 + 100 KiB is more than 256, so this gets 503 although each body alone is within the
  // route's limit.
  ASSERT_TRUE(other.Send(Post(100 << 10, true)));
  auto busy = other.Read();
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503);
  ASSERT_TRUE(holder.Send(std::string((200 << 10) - 1000, 'x')));
  auto held = holder.Read();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->body, fmt::format(R"({{"code":0,"data":{}}})", 200 << 10));
  uint64_t sent = 0;
  // Succeeds only if the 200 KiB were given back once the first body was answered, and it reuses
  // the same connection.
  auto now = holder.SendUntilAnswered(Post(100 << 10, true), 100 << 10, &sent);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->status, 200);

  // Chunked: within the route's limit it passes; beyond it the connection is closed.
  auto chunked = [](size_t size) {
    // Chunk sizes are written in hexadecimal: 1000 becomes 3e8.
    return "POST /echo HTTP/1.1\r\nCookie: token=ok\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", size) + std::string(size, 'y') + "\r\n0\r\n\r\n";
  };
  testing::RawConnection small(port_);
  ASSERT_TRUE(small.Send(chunked(1000)));
  auto fits = small.Read();
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->body, R"({"code":0,"data":1000})");
  testing::RawConnection big(port_);
  // The result of Send is not checked, because the server may close the connection while the body
  // is still being written. A chunked body announces no length, so the one byte too many shows
  // only as it passes, and no response is expected.
  big.Send(chunked((256 << 10) + 1));
  EXPECT_FALSE(big.Read(std::chrono::seconds(5)).has_value());
  EXPECT_TRUE(big.ClosedByPeer());
}

TEST(PaginationTest, Clamps) {
  // Pages below 1 become 1, a size of 0 becomes the default 10, and 500 is cut to 100; values in
  // range stay as they are.
  for (auto [page, size, want_page, want_size] : std::vector<std::tuple<int, int, int, int>>{
           {0, 500, 1, 100}, {-3, 0, 1, 10}, {2, 20, 2, 20}}) {
    Pagination p{page, size};
    p.Validate();
    EXPECT_EQ(p.Page, want_page);
    EXPECT_EQ(p.PageSize, want_size);
  }
}

TEST(ClientIPTest, OnlyTrustedPeersForward) {
  // A malformed entry must not spoil the valid ones, and an address without a prefix length, such
  // as ::1, matches itself.
  TrustedProxies trusted({"10.0.0.0/8", "::1", "bogus"});
  Request req{.headers = {{"x-forwarded-for", "198.51.100.7, 10.1.1.1"}, {"x-real-ip", "192.0.2.1"}}};
  // The peer is outside the trusted list, so both headers are ignored; otherwise any client could
  // choose its own address. For trusted peers X-Forwarded-For wins over X-Real-IP, which counts
  // when the former is absent. An empty list trusts nobody.
  EXPECT_EQ(ClientIP("203.0.113.5", req, trusted), "203.0.113.5");
  EXPECT_EQ(ClientIP("10.2.3.4", req, trusted), "198.51.100.7");
  EXPECT_EQ(ClientIP("::1", req, trusted), "198.51.100.7");
  Request real{.headers = {{"x-real-ip", "192.0.2.1"}}};
  EXPECT_EQ(ClientIP("10.2.3.4", real, trusted), "192.0.2.1");
  EXPECT_EQ(ClientIP("10.2.3.4", real, TrustedProxies()), "10.2.3.4");
}

}  // namespace
}  // namespace tamri::http
