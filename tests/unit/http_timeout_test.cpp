// The server's read deadlines: idle keep-alive connections, slow heads and slow bodies are cut
// off; requests being handled and bodies arriving at a fair pace are not.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "http/envelope.h"
#include "http/router.h"
#include "http/server.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace tamri::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

constexpr auto kIdle = 800ms;
constexpr auto kRead = 500ms;
// Far above every deadline here, far below what a connection left open would take.
constexpr auto kCloseWithin = 4s;

class ServerTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(kIdle, kRead); }
  void Start(std::chrono::milliseconds idle, std::chrono::milliseconds read) {
    StopServer();
    auto router = std::make_shared<Router>();
    router->Add(Route{"GET", "/a", {}, [](Request&) { return Ok(); }});
    Route slow{"GET", "/slow", {}, [](Request&) {
                 std::this_thread::sleep_for(2s);
                 return Ok();
               }};
    slow.slow = true;
    router->Add(slow);
    Route echo{"POST", "/echo", {}, [](Request& r) { return Ok(Json(r.body.size())); }};
    echo.max_body = 256 << 10;
    router->Add(echo);
    ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.port = tamri::testing::FreePort();
    opts.access_log = false;
    opts.idle_timeout = idle;
    opts.read_timeout = read;
    port_ = opts.port;
    ASSERT_TRUE(StartServer(opts, router, false));
  }
  void TearDown() override { StopServer(); }

  static bool Answered(RawConnection& c, std::string_view request) {
    if (!c.Send(request)) return false;
    auto r = c.Read(5s);
    return r && r->status == 200;
  }

  int port_ = 0;
};

constexpr std::string_view kGet = "GET /a HTTP/1.1\r\nHost: t\r\n\r\n";

TEST_F(ServerTimeoutTest, IdleConnectionsCloseAfterTheIdleTimeOutCountedFromTheLastAnswer) {
  RawConnection conn(port_);
  ASSERT_TRUE(conn.ok());
  // Requests spaced below the idle time-out keep the connection well past it.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Answered(conn, kGet)) << "request " << i;
    std::this_thread::sleep_for(kIdle / 2);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(conn.ClosedByPeer(kCloseWithin));
  // The server counts from writing its answer, a little before the client has read it.
  EXPECT_GE(std::chrono::steady_clock::now() - start + kIdle / 2 + std::chrono::milliseconds(20),
            kIdle);

  // A connection that never sends anything is idle from the start.
  RawConnection silent(port_);
  EXPECT_TRUE(silent.ClosedByPeer(kCloseWithin));
}

TEST_F(ServerTimeoutTest, RequestsBeingHandledOutlastTheTimeOuts) {
  RawConnection conn(port_);
  ASSERT_TRUE(Answered(conn, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(Answered(conn, kGet));

  // A body arriving at twice the slowest accepted rate takes longer than both time-outs.
  constexpr size_t kBody = 32 << 10;
  ASSERT_TRUE(conn.Send(fmt::format("POST /echo HTTP/1.1\r\nContent-Length: {}\r\n\r\n", kBody)));
  const std::string piece(2 << 10, 'x');
  for (size_t sent = 0; sent < kBody; sent += piece.size()) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(conn.Send(piece));
  }
  auto r = conn.Read(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, fmt::format(R"({{"code":0,"data":{}}})", kBody));
}

// A request whose first bytes came with the end of the one before it has the full read
// time-out from those bytes on, not from the first bytes of the one before.
TEST_F(ServerTimeoutTest, EachRequestHasItsOwnReadTime) {
  Start(kIdle, 2s);
  RawConnection conn(port_);
  ASSERT_TRUE(conn.Send("GET /a HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(conn.Send("st: t\r\n\r\nGET /a HTTP/1.1\r\n"));
  auto first = conn.Read(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  std::this_thread::sleep_for(1500ms);  // past 2 s from the first request's first byte
  ASSERT_TRUE(conn.Send("Host: t\r\n\r\n"));
  auto second = conn.Read(5s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
}

TEST_F(ServerTimeoutTest, SlowHeadsAndBodiesAreCutOffUnanswered) {
  struct Case {
    std::string name;
    std::string first;  // sent at once
    std::string drip;   // then sent every 100 ms until the server closes
  };
  for (const auto& c : std::vector<Case>{
           {"head trickled", "GET /a HTTP/1.1\r\n", "X-Drip: 1\r\n"},
           {"head left unfinished", "GET /a HT", ""},
           {"body trickled", "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "xxxxxxxxxx"},
           {"body left unfinished", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nxx", ""},
       }) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.Send(c.first)) << c.name;
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < kCloseWithin) {
      if (!c.drip.empty() && !conn.Send(c.drip)) break;  // refused: the server closed
      closed = conn.ClosedByPeer(100ms);
    }
    closed = closed || conn.ClosedByPeer(100ms);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_FALSE(conn.Read(10ms).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace tamri::http
