// The push consumer: subscriptions, the rebalance of queues among the group's clients, queue
// locks, the pull chains, the consume workers and the offset commits.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "clients/mq/broker_client.h"
#include "clients/mq/connection.h"
#include "clients/mq/message.h"
#include "clients/mq/route.h"
#include "clients/mq/subscriber.h"
#include "core/error.h"
#include "core/log.h"

namespace tamri::mq {

struct ConsumerOptions {
  // "host:port" entries separated by ';' or ','.
  std::string name_servers;
  // Empty: "DEFAULT_CONSUMER".
  std::string group;
  // Part of the client id "ip@instance"; empty: the process id.
  std::string instance_name;
  // Both set: every request is signed (ACL).
  std::string access_key;
  std::string secret_key;
  int pull_batch_size = 8;
  // Pause before the next pull of a queue whose last pull brought less than a full batch (a
  // full batch is followed by the next pull at once).
  std::chrono::milliseconds pull_interval{300};
  // How long the broker may hold a pull while the queue is empty (long polling).
  std::chrono::milliseconds suspend_timeout{15000};
  std::chrono::milliseconds rebalance_interval{20000};
  std::chrono::milliseconds heartbeat_interval{30000};
  std::chrono::milliseconds route_interval{30000};
  std::chrono::milliseconds lock_interval{20000};
  std::chrono::milliseconds commit_interval{5000};
  // Wait before retrying after a failed request or an unreachable broker.
  std::chrono::milliseconds retry_delay{3000};
  // Pause of a queue whose callback asked to retry later.
  std::chrono::milliseconds suspend_queue_delay{1000};
  std::chrono::milliseconds request_timeout{3000};
  int consume_threads = 4;
  // Pulled but unconsumed messages per queue; pulling pauses above it.
  int max_cached_messages = 1000;
  // Body bytes of those messages; pulling also pauses above it.
  size_t max_cached_bytes = 64u << 20;
};

// A clustering, orderly push consumer over the remoting protocol. It pulls with broker long
// polling, keeps its queues locked on the broker, and commits offsets periodically and at
// shutdown. It starts without a reachable broker and keeps retrying in the background.
class PushConsumer final : public Subscriber {
 public:
  static Result<std::unique_ptr<PushConsumer>> Create(ConsumerOptions opts);
  ~PushConsumer();
  PushConsumer(const PushConsumer&) = delete;
  PushConsumer& operator=(const PushConsumer&) = delete;

  Result<void> Start();
  // Subscribes to every tag of the topic; `cb` gets batches of one queue in queue order.
  Result<void> Subscribe(const std::string& topic, Callback cb) override;
  // Stops pulling, waits for running callbacks, commits offsets and unlocks the queues.
  void Shutdown();

  const std::string& client_id() const { return client_id_; }
  const std::string& group() const { return opts_.group; }
  // The queues this client holds now, sorted.
  std::vector<MessageQueue> AssignedQueues() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct ProcessQueue;
  class Scheduler;

  explicit PushConsumer(ConsumerOptions opts, std::vector<std::string> name_servers);

  // Answers the requests brokers send to this client.
  std::optional<RemotingCommand> HandleServerRequest(const RemotingCommand& req);

  void ServiceLoop(std::stop_token st);
  bool UpdateRoutes();
  bool SendHeartbeats();
  bool Rebalance();
  bool RebalanceTopic(const std::string& topic, const TopicRoute& route, const Callback& cb);
  void Relock();
  void CommitOffsets();
  void RemoveQueue(const std::shared_ptr<ProcessQueue>& pq);
  std::string BrokerAddr(const std::string& broker_name) const;

  void SchedulePull(const std::shared_ptr<ProcessQueue>& pq, std::chrono::milliseconds delay);
  void DoPull(const std::shared_ptr<ProcessQueue>& pq);
  void OnPullResponse(const std::shared_ptr<ProcessQueue>& pq, Result<RemotingCommand> r);
  void PullFailed(const std::shared_ptr<ProcessQueue>& pq, const std::string& why);
  void Enqueue(const std::shared_ptr<ProcessQueue>& pq);
  void WorkerLoop(std::stop_token st);
  void ConsumeOnce(const std::shared_ptr<ProcessQueue>& pq);
  bool LockValid(const ProcessQueue& pq) const;
  bool CacheFull(const ProcessQueue& pq) const;

  // Logs the first failure of a streak and then at most once a minute.
  void WarnThrottled(const std::string& key, const std::string& text,
                     std::source_location loc = std::source_location::current());
  void ClearWarning(const std::string& key);
  void RequestService(bool routes, bool rebalance);

  ConsumerOptions opts_;
  std::vector<std::string> name_servers_;
  std::string client_id_;
  Log log_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::mutex shutdown_mu_;
  bool shut_down_ = false;

  mutable std::mutex mu_;
  std::map<std::string, Callback> subs_;
  std::map<std::string, int64_t> sub_versions_;
  std::map<std::string, TopicRoute> routes_;
  std::map<std::string, std::string> broker_addrs_;
  std::map<MessageQueue, std::shared_ptr<ProcessQueue>> pqs_;

  std::mutex service_mu_;
  std::condition_variable_any service_cv_;
  bool routes_requested_ = false;
  bool rebalance_requested_ = false;

  std::mutex ready_mu_;
  std::condition_variable_any ready_cv_;
  std::deque<std::shared_ptr<ProcessQueue>> ready_;

  std::mutex warn_mu_;
  std::map<std::string, Clock::time_point> warned_;

  std::unique_ptr<Scheduler> scheduler_;
  std::vector<std::jthread> workers_;
  std::jthread service_;
  // Last: destroyed first, so that no connection reader calls back into a half-destroyed
  // consumer. Broker calls are never made with mu_ or a queue lock held.
  BrokerClient broker_;
};

}  // namespace tamri::mq
