/*
 * Runs the push consumer against a fake name server and broker inside the test process, checking
 * delivery order, committed offsets, queue locks, group membership, reconnection and request
 * signing. A typical test builds options with FastOptions, starts a consumer whose callback feeds
 * a Collector, waits until the broker sees pulls on the queues, then publishes and waits for the
 * messages to be accepted. The wait for pulls matters for a new group, which begins at the end of
 * each queue and would skip a message published too early. Broker and collector are declared
 * before the consumer, so they outlive the threads that use them.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "clients/mq/consumer.h"
#include "core/log.h"
#include "fakes/mq/fake_rocketmq.h"
#include "support/test_support.h"

namespace tamri::mq {
namespace {

using namespace std::chrono_literals;
using testing::FakeRocketMQ;
using testing::FakeRocketMQOptions;

// An upper bound for waits that end as soon as their condition holds, so its length is felt only
// when a test is failing.
constexpr auto kWait = 10s;

// Shortens the timers so that rebalancing, locking, committing and retrying happen well within
// kWait. A test that must rule one of them out overrides that field afterwards. Members alive in
// the same group at once need different instance names.
ConsumerOptions FastOptions(const FakeRocketMQ& broker, const std::string& group,
                            const std::string& instance = "c1") {
  ConsumerOptions o;
  o.name_servers = broker.nameserver_addr();
  o.group = group;
  o.instance_name = instance;
  o.pull_interval = 10ms;
  o.suspend_timeout = 2s;
  o.rebalance_interval = 2s;
  o.heartbeat_interval = 2s;
  o.route_interval = 2s;
  o.lock_interval = 500ms;
  o.commit_interval = 200ms;
  o.retry_delay = 100ms;
  o.suspend_queue_delay = 200ms;
  o.request_timeout = 1s;
  return o;
}

// Records what callbacks saw; `accept` decides each batch's answer.
class Collector {
 public:
  // Runs on consumer threads without mu_ held, so a test replaces it before starting the consumer
  // and makes state it shares with the test thread safe to access from both.
  std::function<ConsumeResult(const std::vector<Message>&)> accept =
      [](const std::vector<Message>&) { return ConsumeResult::Success; };

  // The returned function captures this, so the Collector must outlive the consumer. A refused
  // batch is recorded as delivered but not as accepted, and its messages appear in delivered_
  // again when the broker's copy is retried.
  Callback callback() {
    return [this](const std::vector<Message>& batch) {
      ConsumeResult r = accept(batch);
      std::lock_guard lock(mu_);
      for (const auto& m : batch) {
        delivered_.push_back(m);
        if (r == ConsumeResult::Success) accepted_.push_back(m);
      }
      cv_.notify_all();
      return r;
    };
  }
  // True once at least n messages were accepted, false on timeout. Extra messages do not fail it,
  // which is why tests compare the bodies afterwards.
  bool WaitAccepted(size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return accepted_.size() >= n; });
  }
  // Returns a copy, so the caller can walk it while callbacks keep appending.
  std::vector<Message> accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::vector<Message> delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  // Leaves the locking to accepted(). Taking mu_ here as well would deadlock, as std::mutex is not
  // recursive.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& m : accepted()) out.push_back(m.body);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> delivered_, accepted_;
};

// Subscribes after Start, and neither step needs a reachable broker: one test calls this while the
// broker is still down. The callback keeps a reference to the collector.
std::unique_ptr<PushConsumer> StartConsumer(const ConsumerOptions& opts, const std::string& topic,
                                            Collector& c) {
  auto consumer = PushConsumer::Create(opts);
  EXPECT_TRUE(consumer) << consumer.error().message();
  EXPECT_TRUE((*consumer)->Start());
  EXPECT_TRUE((*consumer)->Subscribe(topic, c.callback()));
  return std::move(*consumer);
}

// The upper bound is excluded: Seq("a", 5, 8) gives a5, a6, a7.
std::vector<std::string> Seq(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(MqConsumer, NewGroupReceivesLaterMessagesInOrder) {
  FakeRocketMQ broker;
  ASSERT_TRUE(broker.Start());
  // Takes offset 0 of queue 2 before the group exists, and must not show up in the collector.
  broker.Publish("status", 2, "before-subscribe");
  Collector c;
  auto consumer = StartConsumer(FastOptions(broker, "g1"), "status", c);
  ASSERT_TRUE(broker.WaitForPullers("g1", "status", 4, kWait));

  testing::PublishOptions compressed;
  compressed.compress = true;
  compressed.born_host_v6 = true;
  // One compressed message with an IPv6 sender sits among plain ones, so the body comparison below
  // also proves that it was unpacked and kept its place.
  for (const auto& body : Seq("m", 0, 20))
    broker.Publish("status", 2, body, body == "m5" ? compressed : testing::PublishOptions{});
  ASSERT_TRUE(c.WaitAccepted(20));
  EXPECT_EQ(c.bodies(), Seq("m", 0, 20));
  for (const auto& m : c.accepted()) {
    EXPECT_EQ(m.queue_id, 2);
    EXPECT_EQ(m.topic, "status");
    EXPECT_EQ(m.msg_id, m.properties.at("UNIQ_KEY"));
  }
  EXPECT_TRUE(c.accepted()[5].born_host.starts_with("[fe80::1]"));
  EXPECT_EQ(broker.LockOwner("g1", "status", 2), consumer->client_id());
  consumer->Shutdown();
  // The early message took offset 0 and m0 to m19 took 1 to 20. A committed offset names the next
  // message to consume, hence 21.
  EXPECT_EQ(broker.CommittedOffset("g1", "status", 2), 21);
  EXPECT_EQ(broker.LockOwner("g1", "status", 2), std::nullopt) << "unlocked at shutdown";
}

TEST(MqConsumer, RestartResumesFromCommittedOffset) {
  FakeRocketMQ broker;
  ASSERT_TRUE(broker.Start());
  {
    Collector c;
    auto opts = FastOptions(broker, "g2");
    opts.commit_interval = 1h;  // only the shutdown commits
    auto consumer = StartConsumer(opts, "data", c);
    ASSERT_TRUE(broker.WaitForPullers("g2", "data", 4, kWait));
    for (const auto& b : Seq("a", 0, 5)) broker.Publish("data", 0, b);
    ASSERT_TRUE(c.WaitAccepted(5));
    consumer->Shutdown();
    // Offsets 0 to 4 were consumed, and with the timer out of play this 5 can come only from
    // Shutdown.
    EXPECT_EQ(broker.CommittedOffset("g2", "data", 0), 5);
  }
  for (const auto& b : Seq("a", 5, 8)) broker.Publish("data", 0, b);  // while nobody listens
  Collector c;
  auto consumer = StartConsumer(FastOptions(broker, "g2", "c2"), "data", c);
  ASSERT_TRUE(c.WaitAccepted(3));
  // Queues waiting on open pulls again give a replayed a0 to a4 time to show before the exact
  // comparison.
  ASSERT_TRUE(broker.WaitForPullers("g2", "data", 4, kWait));
  EXPECT_EQ(c.bodies(), Seq("a", 5, 8));
}

TEST(MqConsumer, BacklogIsPulledWithoutWaitingTheInterval) {
  FakeRocketMQ broker;
  ASSERT_TRUE(broker.Start());
  auto opts = FastOptions(broker, "g-backlog");
  opts.pull_batch_size = 4;
  opts.pull_interval = 1h;  // only a queue that has caught up waits it
  {
    Collector c;
    auto consumer = StartConsumer(opts, "data", c);
    ASSERT_TRUE(broker.WaitForPullers("g-backlog", "data", 4, kWait));
    // Consuming b0 leaves a committed offset of 1, so the second consumer starts at b1 instead of
    // at the end of the queue.
    broker.Publish("data", 0, "b0");
    ASSERT_TRUE(c.WaitAccepted(1));
    consumer->Shutdown();
  }
  // Six full batches wait while nobody listens; each pull that brings a full one is followed by
  // the next at once, the last one (empty) waits.
  for (const auto& b : Seq("b", 1, 25)) broker.Publish("data", 0, b);
  Collector c;
  opts.instance_name = "c2";
  auto consumer = StartConsumer(opts, "data", c);
  // 24 messages at 4 per pull are six batches. A single wait of the one-hour interval between them
  // would run past kWait and fail here.
  ASSERT_TRUE(c.WaitAccepted(24));
  EXPECT_EQ(c.bodies(), Seq("b", 1, 25));
}

TEST(MqConsumer, RetryLaterRedeliversSameMessagesInOrder) {
  FakeRocketMQ broker;
  ASSERT_TRUE(broker.Start());
  Collector c;
  // Atomic because the callback changes it on a consumer thread while the test reads it.
  std::atomic<int> refusals{0};
  // The answer covers the whole batch, so messages that share one with r3 are refused too. If r0
  // to r3 arrive together, those four are delivered three times and accepted once.
  c.accept = [&](const std::vector<Message>& batch) {
    for (const auto& m : batch) {
      if (m.body == "r3" && refusals < 2) {
        ++refusals;
        return ConsumeResult::SuspendCurrentQueueAMoment;
      }
    }
    return ConsumeResult::Success;
  };
  auto opts = FastOptions(broker, "g3");
  opts.pull_batch_size = 4;
  opts.max_cached_messages = 4;  // pulling pauses on every batch and resumes after it
  auto consumer = StartConsumer(opts, "status", c);
  ASSERT_TRUE(broker.WaitForPullers("g3", "status", 4, kWait));
  for (const auto& b : Seq("r", 0, 30)) broker.Publish("status", 1, b);
  ASSERT_TRUE(c.WaitAccepted(30));
  EXPECT_EQ(c.bodies(), Seq("r", 0, 30));
  EXPECT_EQ(refusals, 2);
  int seen_r3 = 0;
  for (const auto& m : c.delivered()) seen_r3 += m.body == "r3";
  EXPECT_EQ(seen_r3, 3) << "delivered twice more after two refusals";
}

TEST(MqConsumer, GroupMembersSplitQueuesAndTakeOverOnLeave) {
  FakeRocketMQ broker;
  ASSERT_TRUE(broker.Start());
  Collector ca, cb;
  auto a = StartConsumer(FastOptions(broker, "g4", "a"), "status", ca);
  auto b = StartConsumer(FastOptions(broker, "g4", "b"), "status", cb);
  // Two queues each is not enough, since the members could overlap: {0,1} and {1,2} have a union
  // of three. A union of four proves that every queue has one owner.
  auto split = [&] {
    auto qa = a->AssignedQueues(), qb = b->AssignedQueues();
    std::set<int> all;
    for (auto& q : qa) all.insert(q.queue_id);
    for (auto& q : qb) all.insert(q.queue_id);
    return qa.size() == 2 && qb.size() == 2 && all.size() == 4;
  };
  // Members learn of each other through periodic heartbeats and rebalancing, so the split is
  // polled for rather than expected at once.
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       !split() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(split());
  // Being assigned a queue does not yet mean pulling from it, so wait for pulls on all four before
  // publishing.
  ASSERT_TRUE(broker.WaitForPullers("g4", "status", 4, kWait));
  for (int q = 0; q < 4; ++q) broker.Publish("status", q, "q" + std::to_string(q));
  ASSERT_TRUE(ca.WaitAccepted(2));
  ASSERT_TRUE(cb.WaitAccepted(2));
  // One message went to each queue, so the collectors must divide them exactly as the queues are
  // assigned.
  std::set<int> qa;
  for (const auto& q : a->AssignedQueues()) qa.insert(q.queue_id);
  for (const auto& m : ca.accepted()) EXPECT_TRUE(qa.contains(m.queue_id));
  for (const auto& m : cb.accepted()) EXPECT_FALSE(qa.contains(m.queue_id));

  b->Shutdown();
  ASSERT_TRUE(broker.WaitForPullers("g4", "status", 4, kWait));
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       a->AssignedQueues().size() < 4 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(a->AssignedQueues().size(), 4u);
  for (int q = 0; q < 4; ++q) broker.Publish("status", q, "late" + std::to_string(q));
  // Two messages from before plus one from each of the four queues make six, while the member that
  // left stays at two.
  ASSERT_TRUE(ca.WaitAccepted(6));
  EXPECT_EQ(cb.accepted().size(), 2u);
}

TEST(MqConsumer, BrokerDownAtStartAndDuringRun) {
  FakeRocketMQOptions fo;
  // Ports are chosen up front because the consumer needs the name server's address before the
  // broker starts, and must find it at the same place after the restart.
  fo.nameserver_port = testing::FreePort();
  fo.broker_port = testing::FreePort();
  FakeRocketMQ broker(fo);
  Collector c;
  auto consumer = StartConsumer(FastOptions(broker, "g5"), "data", c);
  std::this_thread::sleep_for(300ms);  // a few failed attempts
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(broker.WaitForPullers("g5", "data", 4, kWait));
  broker.Publish("data", 3, "first");
  ASSERT_TRUE(c.WaitAccepted(1));

  broker.Stop();
  broker.Publish("data", 3, "during-outage");  // stored while the broker is "down"
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(broker.Start());
  broker.Publish("data", 3, "after");
  ASSERT_TRUE(c.WaitAccepted(3));
  // The exact list shows that the outage neither lost, repeated nor reordered a message.
  EXPECT_EQ(c.bodies(), (std::vector<std::string>{"first", "during-outage", "after"}));
}

TEST(MqConsumer, SignsRequestsAndNeverLogsTheSecret) {
  std::mutex log_mu;
  std::string logs;
  // The writer refers to locals and may be called from consumer threads, so it takes a lock and
  // has to be removed before the test returns.
  SetLogWriterForTesting([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    logs += line;
  });
  FakeRocketMQOptions fo;
  fo.access_key = "ak-test";
  fo.secret_key = "very-secret-key";
  FakeRocketMQ broker(fo);
  ASSERT_TRUE(broker.Start());

  Collector good, bad;
  auto opts = FastOptions(broker, "g6");
  opts.access_key = "ak-test";
  opts.secret_key = "very-secret-key";
  auto consumer = StartConsumer(opts, "status", good);
  ASSERT_TRUE(broker.WaitForPullers("g6", "status", 4, kWait));
  // With pulls open on all queues, the startup requests have been through the broker, and none was
  // refused.
  EXPECT_EQ(broker.RejectedRequests(), 0);
  broker.Publish("status", 0, "signed");
  ASSERT_TRUE(good.WaitAccepted(1));

  // The access key is the valid one, so what the broker can object to is the signature made with a
  // different secret.
  auto wrong = FastOptions(broker, "g7", "w");
  wrong.access_key = "ak-test";
  wrong.secret_key = "wrong-secret-key";
  auto intruder = StartConsumer(wrong, "status", bad);
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       broker.RejectedRequests() == 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(broker.RejectedRequests(), 0);
  // A refused client must not be registered as a member of its group.
  EXPECT_TRUE(broker.ConsumerIds("g7").empty());
  // Both consumers stop before the writer is removed, so lines logged during shutdown are searched
  // as well.
  intruder->Shutdown();
  consumer->Shutdown();
  SetLogWriterForTesting(nullptr);
  std::lock_guard lock(log_mu);
  EXPECT_EQ(logs.find("very-secret-key"), std::string::npos);
  EXPECT_EQ(logs.find("wrong-secret-key"), std::string::npos);
  // Guards the two checks above, which would also pass if nothing had been captured.
  EXPECT_NE(logs.find("RocketMQ"), std::string::npos);
}

TEST(MqConsumer, ShutdownIsPromptWhileIdle) {
  FakeRocketMQ broker;
  ASSERT_TRUE(broker.Start());
  Collector c;
  auto opts = FastOptions(broker, "g8");
  opts.suspend_timeout = 30s;  // held pulls must not delay the stop
  auto consumer = StartConsumer(opts, "status", c);
  ASSERT_TRUE(broker.WaitForPullers("g8", "status", 4, kWait));
  auto t0 = std::chrono::steady_clock::now();
  consumer->Shutdown();
  // Five seconds is far below the 30 a held pull may last, so a stop that waited for one to return
  // would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Queues that received nothing still get an offset committed, here 0, the end of an empty queue.
  for (int q = 0; q < 4; ++q) EXPECT_EQ(broker.CommittedOffset("g8", "status", q), 0);
}

}  // namespace
}  // namespace tamri::mq

namespace tamri::mq {
namespace {

TEST(MqConsumer, AnswersBrokerRequests) {
  FakeRocketMQ broker;
  ASSERT_TRUE(broker.Start());
  Collector c;
  auto consumer = StartConsumer(FastOptions(broker, "g9"), "status", c);
  ASSERT_TRUE(broker.WaitForPullers("g9", "status", 4, kWait));

  // The call runs in the opposite direction here: the broker sends a request over the consumer's
  // connection and waits for its reply.
  auto info = RemotingCommand::Request(request_code::kGetConsumerRunningInfo);
  info.ext_fields = {{"consumerGroup", "g9"}, {"clientId", consumer->client_id()}};
  auto answer = broker.InvokeConsumer("g9", consumer->client_id(), info, kWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code, response_code::kSuccess);
  auto body = nlohmann::json::parse(answer->body);
  // The property is the string "true", not a JSON boolean.
  EXPECT_EQ(body["properties"]["PROP_CONSUMEORDERLY"], "true");
  EXPECT_EQ(body["subscriptionSet"][0]["topic"], "status");

  // Requests the consumer does not implement, and a code unknown to it, still need a reply.
  // Silence would leave the broker waiting until its timeout.
  for (int code :
       {request_code::kConsumeMessageDirectly, request_code::kResetConsumerClientOffset, 4242}) {
    auto r =
        broker.InvokeConsumer("g9", consumer->client_id(), RemotingCommand::Request(code), kWait);
    ASSERT_TRUE(r) << code;
    EXPECT_EQ(r->code, response_code::kRequestCodeNotSupported) << code;
  }
}

TEST(MqConsumer, IllegalStoredOffsetMovesToTheBrokersOffset) {
  FakeRocketMQ broker;
  ASSERT_TRUE(broker.Start());
  // A single queue, so one open pull means the consumer is ready.
  broker.CreateTopic("data", 1);
  broker.Publish("data", 0, "old0");
  broker.Publish("data", 0, "old1");
  broker.SetCommittedOffset("g10", "data", 0, 100);  // beyond the queue's end
  Collector c;
  auto consumer = StartConsumer(FastOptions(broker, "g10"), "data", c);
  ASSERT_TRUE(broker.WaitForPullers("g10", "data", 1, kWait));
  // The queue holds offsets 0 and 1, so its end is 2, and the stored 100 must be replaced by that.
  // The commit runs on its own timer, hence the polling.
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       broker.CommittedOffset("g10", "data", 0) != 2 &&
       std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(broker.CommittedOffset("g10", "data", 0), 2);
  broker.Publish("data", 0, "new");
  ASSERT_TRUE(c.WaitAccepted(1));
  // Resuming at 2 skips old0 and old1; a reset to the start of the queue would deliver them first.
  EXPECT_EQ(c.bodies(), std::vector<std::string>{"new"});
}

}  // namespace
}  // namespace tamri::mq
