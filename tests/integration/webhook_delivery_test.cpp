// Webhook deliveries to a local receiver: the signed body as sent, subscriptions, disabled
// endpoints, retries, unsupported URLs and a prompt stop. Endpoints are managed through the API
// on a real PostgreSQL; the pauses between attempts are shortened through the manager options.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "core/config.h"
#include "core/log.h"
#include "core/strings.h"
#include "fakes/common/http_server.h"
#include "services/webhook/webhook_manager.h"
#include "services/webhook/webhook_service.h"
#include "support/api_harness.h"

namespace tamri {
namespace {

using nlohmann::json;
using testing::ApiHarness;
using webhook::ManagerOptions;
using webhook::WebhookEvent;
using webhook::WebhookManager;

// Upper bound for every wait in these tests. A wait returns as soon as its condition holds, so
// only a failing test spends the whole 20 seconds.
constexpr auto kWait = std::chrono::seconds(20);

// Answers POSTs with the given statuses in turn (the last one repeats); while holding, requests
// wait unanswered until released.
class Receiver {
 public:
  // `statuses` must hold at least one entry, because Answer indexes it without checking for an
  // empty list.
  explicit Receiver(std::vector<int> statuses = {200}, bool hold = false)
      : statuses_(std::move(statuses)),
        hold_(hold),
        server_([this](const fakes::HttpRequest& r) { return Answer(r); }) {
    EXPECT_TRUE(server_.Start());
  }
  // Handlers parked in Answer wait for the hold with no time limit. The hold is therefore lifted,
  // and every waiter woken, before the server is stopped.
  ~Receiver() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
    server_.Stop();
  }
  std::string url(const std::string& path = "/hook") const { return server_.base_url() + path; }
  // Returns a copy taken under the lock, since a server thread may append to got_ at any moment.
  std::vector<fakes::HttpRequest> requests() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Counts requests that have arrived, not ones that were answered. A true result says nothing
  // about how the delivery ended, so tests also look at the manager's counts.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return got_.size() >= n; });
  }

 private:
  fakes::HttpResponse Answer(const fakes::HttpRequest& r) {
    std::unique_lock lock(mu_);
    got_.push_back(r);
    // With {503, 204} the first request gives min(1, 2) - 1 = 0 and answers 503, the second gives
    // index 1 and 204, and a third gives min(3, 2) - 1 = 1, so 204 again.
    int status = statuses_[std::min(got_.size(), statuses_.size()) - 1];
    // The request is announced before the hold is waited out; otherwise WaitFor could not see a
    // request that is being held. The wait below releases mu_, so requests() keeps working
    // meanwhile.
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    return fakes::HttpResponse::Text(status, "answer body");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<fakes::HttpRequest> got_;
  std::vector<int> statuses_;
  bool hold_;
  // Declared last so that it is built after, and destroyed before, the mutex, condition and
  // vectors its handler uses.
  fakes::HttpServer server_;
};

// Collects everything logged during its lifetime into one string. Lines may come from worker and
// server threads, hence the lock on both sides.
class LogCapture {
 public:
  LogCapture() {
    SetLogWriterForTesting([this](std::string_view l) {
      std::lock_guard lock(mu_);
      text_ += l;
    });
  }
  // The installed writer holds this object's address, so it has to be replaced before the members
  // are destroyed.
  ~LogCapture() { SetLogWriterForTesting(nullptr, LogLevel::Info); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Works out the expected signature independently of the service: HMAC-SHA256 yields 32 bytes,
// which become 64 hex digits. An empty key is passed with length 0 and still gives a proper
// digest.
std::string HmacHex(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return HexEncode(std::string(reinterpret_cast<char*>(out), len));
}

// Builds an event whose texts mix non-ASCII characters, angle brackets, an ampersand and quotes,
// so that any change made to them by JSON encoding shows up. The task id repeats the event id.
WebhookEvent Event(const std::string& type, int status) {
  WebhookEvent e;
  e.ID = "6f1c2a9e-0000-4000-8000-000000000001";
  e.Type = type;
  auto& p = e.Payload;
  p.BuildName = "base-os";
  p.BuildCreator = "构建者";
  p.SupportArches = {"x86_64", "aarch64"};
  p.ImageProject = "release";
  p.ImageRepo = "os";
  p.ImageTag = "v1";
  p.TaskID = e.ID;
  p.TaskStatus = status;
  p.TaskMessage = "任务已完成 <ok> & \"done\"";
  // 1700000000 leaves 20 when divided by 60, so the time always has seconds 20 and the fraction
  // .123456789 in any zone with a whole-minute offset. SignedBodyAsSent matches on exactly those
  // digits.
  p.BuildTime =
      std::chrono::system_clock::from_time_t(1700000000) + std::chrono::nanoseconds(123456789);
  p.ImageTrigger = "触发者";
  // Only status 3 carries a pull URL and a digest; for other values both fields stay as
  // default-constructed.
  if (status == 3) {
    p.ImagePullUrl = "harbor.example.com/release/os:v1";
    p.ImageRepoDigest = "harbor.example.com/release/os@sha256:" + std::string(64, 'a');
  }
  return e;
}

ManagerOptions Fast() {
  ManagerOptions o;
  o.workers = 1;  // events are handled strictly in order
  o.delivery.pause_unit = std::chrono::milliseconds(20);
  return o;
}

template <typename Pred>
bool Eventually(Pred pred) {
  return testing::Eventually(std::move(pred), kWait, std::chrono::milliseconds(2));
}

class WebhookDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    ApiHarness::Options opts;
    // The harness initialises its services but launches none, so this hook launches the webhook
    // service itself, on a manager built with the Fast options. It runs while the database is
    // already open, which loading endpoints needs.
    opts.before_start = [] {
      webhook::ResetWebhookManagerForTesting(Fast());
      webhook::WebhookService service;
      ASSERT_TRUE(service.Init());
      ASSERT_TRUE(service.Launch());
    };
    h_ = std::make_unique<ApiHarness>(opts);
  }
  void TearDown() override {
    // The manager reads the webhook table, so it is replaced while the harness still keeps the
    // database open.
    webhook::ResetWebhookManagerForTesting();
    h_.reset();
  }
  // Creates an endpoint through the API and waits until the manager has it when enabled.
  int64_t Create(const std::string& name, const std::string& url, const std::string& token,
                 bool enable = true) {
    json body = {{"name", name}, {"url", url}, {"enable", enable}};
    // An empty token is left out of the request altogether rather than sent as an empty string.
    if (!token.empty()) body["token"] = token;
    EXPECT_EQ(h_->Post("/api/v1/webhook/create", body, h_->admin_token).code(), 0);
    // The highest id is the new row's because a test creates its endpoints one after another.
    int64_t id = std::stoll(h_->db().Query("SELECT max(id) FROM webhook"));
    // Without this wait, an event pushed right after creation could be handled before the manager
    // knows the endpoint, and the delivery would be missing.
    if (enable) EXPECT_TRUE(Cached(id));
    return id;
  }
  // Compares ids only, so it cannot tell an updated endpoint from its earlier state. A test that
  // waits for a changed field must look at that field.
  bool Cached(int64_t id) {
    return Eventually([&] {
      for (const auto& w : webhook::GetWebhookManager().Endpoints())
        if (w.ID == id) return true;
      return false;
    });
  }
  // The manager is looked up on each call because tests replace it midway; a kept reference would
  // point at the old one.
  void Push(const WebhookEvent& e) { webhook::GetWebhookManager().Events().PushEvent(e); }
  webhook::DeliveryCounts Counts() { return webhook::GetWebhookManager().Counts(); }

  std::unique_ptr<ApiHarness> h_;
};

TEST_F(WebhookDeliveryTest, SignedBodyAsSent) {
  LogCapture logs;
  Receiver signed_rx, unsigned_rx;
  Create("signed", signed_rx.url("/hook?team=os"), "s3cret-signing-key");
  Create("unsigned", unsigned_rx.url(), "");
  Push(Event("task.success", 3));
  ASSERT_TRUE(signed_rx.WaitFor(1));
  ASSERT_TRUE(unsigned_rx.WaitFor(1));
  // Arrival at the receivers is not the end of a delivery. A count of 2 shows that both answers
  // were taken as success.
  ASSERT_TRUE(Eventually([&] { return Counts().delivered == 2; }));

  const auto r = signed_rx.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/hook?team=os");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), "TAMRI-Webhook/1.0");
  // The digest is recomputed over the bytes received, so serialising the body a second time
  // between signing and sending would be noticed if it changed anything.
  EXPECT_EQ(r.Header("X-Webhook-Signature"), "sha256=" + HmacHex("s3cret-signing-key", r.body));
  // An empty token signs with an empty key.
  const auto u = unsigned_rx.requests().at(0);
  EXPECT_EQ(u.Header("X-Webhook-Signature"), "sha256=" + HmacHex("", u.body));
  EXPECT_EQ(u.body, r.body);

  // ordered_json keeps the members in the order they were sent; plain json would sort the keys and
  // hide a change of order.
  auto body = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"buildName", "buildCreator", "supportArches",
                                            "imageProject", "imageRepo", "imageTag", "imagePullUrl",
                                            "taskID", "taskStatus", "taskMessage",
                                            "imageRepoDigest", "buildTime", "imageTrigger"}));
  EXPECT_EQ(body["taskStatus"], 3);
  EXPECT_EQ(body["supportArches"], json({"x86_64", "aarch64"}));
  EXPECT_EQ(body["taskMessage"], "任务已完成 <ok> & \"done\"");
  EXPECT_EQ(body["imageTrigger"], "触发者");
  EXPECT_EQ(body["imagePullUrl"], "harbor.example.com/release/os:v1");
  // Date, hour and minute are left open because they depend on the zone the service formats in;
  // seconds and nanoseconds are fixed by Event.
  EXPECT_TRUE(
      std::regex_match(body["buildTime"].get<std::string>(),
                       std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:20\.123456789(Z|[+-]\d\d:\d\d))")))
      << body["buildTime"];
  EXPECT_NE(logs.text().find("成功发送webhook到 " + signed_rx.url("/hook?team=os") +
                             " [事件: task.success]"),
            std::string::npos)
      << logs.text();
}

// An endpoint gets only the types it subscribes to; disabled endpoints get nothing until an
// update enables them.
TEST_F(WebhookDeliveryTest, SubscriptionsAndDisabledEndpoints) {
  Receiver on_rx, off_rx, failures_rx;
  Create("on", on_rx.url(), "token-on-1");
  int64_t off = Create("off", off_rx.url(), "token-off-1", false);
  int64_t failures = Create("failures", failures_rx.url(), "token-failures");
  h_->db().Query("UPDATE webhook SET event_types = '[\"task.failure\"]' WHERE id = " +
                 std::to_string(failures));
  // The cache holds what it was sent; a new manager reads the subscriptions from the table.
  webhook::ResetWebhookManagerForTesting(Fast());
  // No service launch follows this reset, so the workers are started by hand.
  webhook::GetWebhookManager().StartWorkers();

  Push(Event("task.success", 3));
  Push(Event("task.failure", 4));
  ASSERT_TRUE(on_rx.WaitFor(2));
  ASSERT_TRUE(failures_rx.WaitFor(1));
  // "on" receives both events and "failures" only task.failure, which makes 2 + 1 = 3 deliveries.
  // Waiting for all three first gives the exact request counts below their meaning.
  ASSERT_TRUE(Eventually([&] { return Counts().delivered == 3; }));
  EXPECT_EQ(failures_rx.requests().size(), 1u);
  EXPECT_EQ(json::parse(failures_rx.requests()[0].body)["taskStatus"], 4);
  EXPECT_EQ(off_rx.requests().size(), 0u);

  ASSERT_EQ(h_->Post("/api/v1/webhook/update",
                     {{"id", off}, {"name", "off"}, {"url", off_rx.url()}, {"enable", true}},
                     h_->admin_token)
                .code(),
            0);
  ASSERT_TRUE(Cached(off));
  Push(Event("task.error", 5));
  ASSERT_TRUE(off_rx.WaitFor(1));
  // This is the third request for "on", after the two earlier events, while it is the first for
  // "off".
  ASSERT_TRUE(on_rx.WaitFor(3));
  EXPECT_EQ(json::parse(off_rx.requests()[0].body)["taskStatus"], 5);
  // The update cleared the token: deliveries sign with an empty key.
  EXPECT_EQ(off_rx.requests()[0].Header("X-Webhook-Signature"),
            "sha256=" + HmacHex("", off_rx.requests()[0].body));
}

TEST_F(WebhookDeliveryTest, RetriesUntilSuccessOrFourAttempts) {
  // Each case lists the receiver's answers, the number of POSTs expected, the change in both
  // counters and a piece of the log. A single 500 or 302 repeats for all attempts, so those cases
  // end after 4 POSTs as one failure; 204 counts as success just as 200 does.
  struct Case {
    std::vector<int> statuses;
    size_t posts;
    uint64_t delivered, failed;
    std::string log;
  } cases[] = {
      {{500, 500, 500, 200}, 4, 1, 0, "成功发送webhook到 "},
      {{503, 204}, 2, 1, 0, "成功发送webhook到 "},
      {{500}, 4, 0, 1, "发送webhook失败，最终错误: 非2xx响应状态: 500 Internal Server Error"},
      {{302}, 4, 0, 1, "发送webhook失败，最终错误: 非2xx响应状态: 302 Found"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Receiver rx(c.statuses);
    int64_t id = Create("retry", rx.url(), "retry-token");
    // All cases share one manager, so results are measured as differences from this snapshot.
    auto before = Counts();
    Push(Event("task.failure", 4));
    ASSERT_TRUE(Eventually([&] {
      // Waits for either outcome. A delivery that ends the wrong way then fails at the comparisons
      // below instead of running into the time limit. An event adds one to the sum however many
      // attempts it took.
      return Counts().delivered + Counts().failed == before.delivered + before.failed + 1;
    }));
    EXPECT_EQ(Counts().delivered - before.delivered, c.delivered) << c.statuses[0];
    EXPECT_EQ(Counts().failed - before.failed, c.failed) << c.statuses[0];
    auto got = rx.requests();
    ASSERT_EQ(got.size(), c.posts) << c.statuses[0];
    for (const auto& r : got) {
      EXPECT_EQ(r.body, got[0].body);  // every attempt sends the same signed bytes
      EXPECT_EQ(r.Header("X-Webhook-Signature"), "sha256=" + HmacHex("retry-token", r.body));
    }
    EXPECT_NE(logs.text().find(c.log), std::string::npos) << logs.text();
    ASSERT_EQ(h_->Post("/api/v1/webhook/delete", {{"id", id}}, h_->admin_token).code(), 0);
    // The next case must start with no endpoint in the cache, or its event would also go to this
    // receiver, which is gone by then, and upset the counts.
    ASSERT_TRUE(Eventually([] { return webhook::GetWebhookManager().Endpoints().empty(); }));
  }
}

// With server.encryptionKey the token column holds sealed values; deliveries and privileged
// callers get the token as entered, and a token sealed under another key is never used.
TEST_F(WebhookDeliveryTest, SealedTokensSignWithThePlainToken) {
  LogCapture logs;
  // Set before the endpoint is created, so that its token is sealed on the way into the table. The
  // next harness resets the HTTP configuration, which keeps the key out of later tests.
  GetConfig().Http->EncryptionKey = std::string(64, 'a');
  Receiver rx;
  int64_t id = Create("sealed", rx.url(), "plain-token-1");
  const std::string detail = "/api/v1/webhook/detail?id=" + std::to_string(id);
  auto stored = [&] { return h_->db().Query("SELECT token FROM webhook"); };
  EXPECT_TRUE(stored().starts_with("enc:v1:")) << stored();
  EXPECT_EQ(h_->Get(detail, h_->admin_token).body["data"]["token"], "plain-token-1");
  Push(Event("task.success", 3));
  ASSERT_TRUE(rx.WaitFor(1));
  EXPECT_EQ(rx.requests()[0].Header("X-Webhook-Signature"),
            "sha256=" + HmacHex("plain-token-1", rx.requests()[0].body));

  // Updating writes the token by another request than creating does, so sealing is checked again
  // here.
  ASSERT_EQ(h_->Post("/api/v1/webhook/update",
                     {{"id", id},
                      {"name", "sealed"},
                      {"url", rx.url()},
                      {"token", "plain-token-2"},
                      {"enable", true}},
                     h_->admin_token)
                .code(),
            0);
  EXPECT_EQ(stored().find("plain-token"), std::string::npos) << stored();
  webhook::ResetWebhookManagerForTesting(Fast());  // the cache is read back from the table
  webhook::GetWebhookManager().StartWorkers();
  Push(Event("task.success", 3));
  ASSERT_TRUE(rx.WaitFor(2));
  // The receiver outlives the manager change, so the new manager's delivery is its second request,
  // index 1.
  EXPECT_EQ(rx.requests()[1].Header("X-Webhook-Signature"),
            "sha256=" + HmacHex("plain-token-2", rx.requests()[1].body));

  GetConfig().Http->EncryptionKey = std::string(64, 'b');
  webhook::ResetWebhookManagerForTesting(Fast());
  // The workers are not needed for this: the table is read without them. The endpoint whose token
  // cannot be opened is left out of the cache, and the detail answer shows an empty token.
  EXPECT_TRUE(webhook::GetWebhookManager().Endpoints().empty());
  EXPECT_EQ(h_->Get(detail, h_->admin_token).body["data"]["token"], "");
  EXPECT_NE(logs.text().find("初始化webhook缓存失败: 推送配置 " + std::to_string(id)),
            std::string::npos);
  // Both tokens begin with this text, so one search over the log of the whole test covers them.
  EXPECT_EQ(logs.text().find("plain-token"), std::string::npos);
}

// A file:// URL passes the update check but is never fetched.
TEST_F(WebhookDeliveryTest, OnlyHttpUrlsAreFetched) {
  LogCapture logs;
  Receiver rx;
  int64_t id = Create("local", rx.url(), "local-token");
  ASSERT_EQ(
      h_->Post("/api/v1/webhook/update",
               {{"id", id}, {"name", "local"}, {"url", "file:///etc/hostname"}, {"enable", true}},
               h_->admin_token)
          .code(),
      0);
  // The endpoint was already cached with its first URL, so waiting for the id would succeed at
  // once; the URL itself has to be watched.
  ASSERT_TRUE(Eventually([&] {
    auto e = webhook::GetWebhookManager().Endpoints();
    return e.size() == 1 && e[0].URL.starts_with("file:");
  }));
  Push(Event("task.success", 3));
  ASSERT_TRUE(Eventually([&] { return Counts().failed == 1; }));
  EXPECT_EQ(Counts().delivered, 0u);
  EXPECT_NE(logs.text().find("发送webhook失败，最终错误: 不支持的URL协议，仅支持http://和https://: "
                             "file:///etc/hostname"),
            std::string::npos)
      << logs.text();
}

// Stop ends a delivery in flight: a receiver that never answers is cut after the grace, a pause
// before the next attempt ends at once, and queued events are dropped.
TEST_F(WebhookDeliveryTest, StopIsPromptWhateverTheReceiverDoes) {
  using std::chrono::milliseconds;
  // The hold decides whether the receiver answers at all. In the first case the 100 ms grace runs
  // out on an open request; in the second the 500 arrives at once and Stop falls into an hour's
  // pause, which the test could not sit through.
  struct Case {
    const char* name;
    bool hold;
    milliseconds pause_unit;
    milliseconds stop_grace;
    std::string log;
  } cases[] = {
      {"never answers", true, milliseconds(20), milliseconds(100),
       "request canceled（服务停止，不再重试）"},
      // The answer is in before the grace ends, whenever Stop comes.
      {"fails, then a pause of an hour", false, std::chrono::hours(1), std::chrono::seconds(10),
       "非2xx响应状态: 500 Internal Server Error（服务停止，不再重试）"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Receiver rx({500}, c.hold);
    int64_t id = Create(c.name, rx.url(), "stop-token");
    ManagerOptions o = Fast();
    o.delivery.pause_unit = c.pause_unit;
    o.stop_grace = c.stop_grace;
    // Events are pushed to this manager alone, so the fixture's own manager, which also knows the
    // endpoint, sends nothing. Being declared after the receiver, it is also destroyed before it.
    WebhookManager m(o);  // loads the endpoint from the table
    m.StartWorkers();
    m.Events().PushEvent(Event("task.success", 3));
    // With a single worker this event stays queued behind the first one, which is what the size of
    // 1 after Stop shows.
    m.Events().PushEvent(Event("task.error", 5));
    // Makes sure the first event has been taken and its request sent before Stop is called.
    ASSERT_TRUE(rx.WaitFor(1)) << c.name;
    m.Stop();
    EXPECT_EQ(rx.requests().size(), 1u) << c.name;
    EXPECT_EQ(m.Counts().failed, 1u) << c.name;
    EXPECT_EQ(m.Events().size(), 1u) << c.name;  // dropped, never taken
    EXPECT_NE(logs.text().find("发送webhook失败，最终错误: " + c.log), std::string::npos)
        << c.name << "\n"
        << logs.text();
    // Removes the row so that the next case's manager loads only its own endpoint.
    ASSERT_EQ(h_->Post("/api/v1/webhook/delete", {{"id", id}}, h_->admin_token).code(), 0);
  }
}

}  // namespace
}  // namespace tamri
