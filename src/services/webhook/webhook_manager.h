// The process-wide webhook manager: the cache of enabled endpoints kept current through the
// configuration queue, the event queue and the delivery workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "clients/httpclient/http_client.h"
#include "services/webhook/webhook_delivery.h"
#include "services/webhook/webhook_types.h"

namespace tamri::webhook {

struct ManagerOptions {
  int workers = 5;
  // Cache changes that may wait for the consumer; a sender waits while this many are pending.
  size_t config_capacity = 100;
  DeliveryOptions delivery;
  // How long the deliveries in flight at Stop may run on before their requests are cut.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(2)};
};

// The enabled endpoints by ID.
class WebhookCache {
 public:
  void Load(std::vector<Webhook> rows);
  // Keeps an enabled endpoint (replacing one with the same ID) and drops a disabled one.
  void Put(const Webhook& hook);
  void Remove(int64_t id);
  std::vector<Webhook> Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<int64_t, Webhook> hooks_;
};

// A change of the cache: action "create", "update" or "delete" and the endpoint.
struct ConfigUpdate {
  std::string Action;
  Webhook Hook;
};

// Events waiting for a worker, first in first out; unbounded, pushing never blocks.
class EventQueue {
 public:
  // Stamps CreatedAt and appends the event; a waiting worker takes it at once.
  void PushEvent(WebhookEvent event);
  // The head of the queue, waiting for one; nullopt once `st` is requested.
  std::optional<WebhookEvent> Take(std::stop_token st);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<WebhookEvent> events_;
};

// Deliveries (one event to one endpoint) by outcome since the manager was made.
struct DeliveryCounts {
  uint64_t delivered = 0;
  uint64_t failed = 0;
};

class WebhookManager {
 public:
  // Loads the cache from the enabled rows (a failure is logged and leaves it empty) and starts
  // the configuration consumer.
  explicit WebhookManager(ManagerOptions options = {});
  ~WebhookManager();
  WebhookManager(const WebhookManager&) = delete;
  WebhookManager& operator=(const WebhookManager&) = delete;

  // Queues a cache change; waits while the queue is full. After Stop the change is applied
  // directly.
  void SendConfigUpdate(ConfigUpdate update);
  // Where the task completion puts its events.
  EventQueue& Events() { return events_; }
  // Starts the delivery workers; later calls do nothing.
  void StartWorkers();
  // Ends the consumer and the workers and waits for them. Queued events are dropped; an event a
  // worker holds gets no further retries, and requests still running after the stop grace are
  // cut.
  void Stop();

  // The cached (enabled) endpoints.
  std::vector<Webhook> Endpoints() const { return cache_.Snapshot(); }
  DeliveryCounts Counts() const;

 private:
  void ConsumeConfig(std::stop_token st);
  void Apply(const ConfigUpdate& update);
  void Work(std::stop_token st);
  void Deliver(const WebhookEvent& event, std::stop_token quit);

  const ManagerOptions options_;
  WebhookCache cache_;
  EventQueue events_;
  httpclient::Client client_;

  std::mutex config_mu_;
  std::condition_variable_any config_cv_;
  std::deque<ConfigUpdate> config_;
  bool config_closed_ = false;
  std::jthread consumer_;

  std::mutex workers_mu_;
  std::condition_variable workers_done_;
  int running_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  std::vector<std::jthread> workers_;
  std::stop_source abort_;

  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> failed_{0};
};

// The single manager, made on first use.
WebhookManager& GetWebhookManager();
// Tests: stops and drops the manager; the next GetWebhookManager makes one with `options`.
void ResetWebhookManagerForTesting(ManagerOptions options = {});

}  // namespace tamri::webhook
