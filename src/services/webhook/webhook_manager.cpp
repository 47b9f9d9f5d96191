// Endpoint cache, configuration consumer, event queue and delivery workers.
#include "services/webhook/webhook_manager.h"

#include <algorithm>
#include <memory>

#include "core/log.h"
#include "db/db.h"
#include "services/webhook/webhook_store.h"
#include "services/webhook/webhook_token.h"

namespace tamri::webhook {
namespace {

// Keeps the enabled endpoints in memory and posts queued events to those subscribed to the event's
// type. The constructor fills the cache from the database and starts one consumer thread, which
// applies configuration changes in the order they were queued. StartWorkers adds threads that take
// an event, snapshot the cache and send to the matching endpoints one after another; until then
// events wait in the queue. Stop ends the consumer first and the workers second, and the
// destructor calls it because these threads use the manager's members.
const Log& L() {
  static const Log log = NewLogger("webhook");
  return log;
}

}  // namespace

// Replaces the whole content. Enable is not looked at, so the caller must pass enabled rows only;
// of two rows with one ID the later wins.
void WebhookCache::Load(std::vector<Webhook> rows) {
  std::unique_lock lock(mu_);
  hooks_.clear();
  for (auto& w : rows) {
    int64_t id = w.ID;
    hooks_[id] = std::move(w);
  }
}

void WebhookCache::Put(const Webhook& hook) {
  std::unique_lock lock(mu_);
  if (hook.Enable)
    hooks_[hook.ID] = hook;
  else
    hooks_.erase(hook.ID);
}

void WebhookCache::Remove(int64_t id) {
  std::unique_lock lock(mu_);
  hooks_.erase(id);
}

// Returns copies so that slow deliveries hold no lock and Put is not kept waiting. A change made
// meanwhile is seen by the next snapshot.
std::vector<Webhook> WebhookCache::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<Webhook> out;
  out.reserve(hooks_.size());
  for (const auto& [id, w] : hooks_) out.push_back(w);
  return out;
}

void EventQueue::PushEvent(WebhookEvent event) {
  {
    std::lock_guard lock(mu_);
    event.CreatedAt = std::chrono::system_clock::now();
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
}

std::optional<WebhookEvent> EventQueue::Take(std::stop_token st) {
  // When a stop is requested, wait returns the predicate's value, which is true for a non-empty
  // queue. The extra stop check is what drops those events.
  std::unique_lock lock(mu_);
  // Events still queued at a stop are dropped, not taken.
  if (!cv_.wait(lock, st, [&] { return !events_.empty(); }) || st.stop_requested())
    return std::nullopt;
  WebhookEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

WebhookManager::WebhookManager(ManagerOptions options) : options_(std::move(options)) {
  // Starts as a failure so that a null database takes the same error path as a failed query.
  Result<std::vector<Webhook>> rows = Fail("数据库连接未初始化");
  if (db::Database* d = db::DB()) rows = StoreGetActiveWebhooks(*d);
  if (!rows) {
    L().Errorf("初始化webhook缓存失败: {}", rows.error());
  } else {
    std::vector<Webhook> usable;
    for (auto& w : *rows) {
      // An endpoint whose token cannot be opened is left out rather than signed with no key.
      auto token = OpenToken(w.Token);
      if (!token) {
        L().Errorf("初始化webhook缓存失败: 推送配置 {}: {}", w.ID, token.error());
        continue;
      }
      w.Token = std::move(*token);
      usable.push_back(std::move(w));
    }
    cache_.Load(std::move(usable));
  }
  // Started last, so the thread finds every member built and Load cannot overwrite a change it
  // applied.
  consumer_ = std::jthread([this](std::stop_token st) { ConsumeConfig(st); });
}

WebhookManager::~WebhookManager() { Stop(); }

void WebhookManager::SendConfigUpdate(ConfigUpdate update) {
  std::unique_lock lock(config_mu_);
  // Closing also ends the wait; otherwise a sender facing a full queue could sleep on after the
  // consumer has gone.
  config_cv_.wait(lock,
                  [&] { return config_closed_ || config_.size() < options_.config_capacity; });
  if (config_closed_) {
    lock.unlock();
    Apply(update);
    return;
  }
  config_.push_back(std::move(update));
  lock.unlock();
  // Senders and the consumer wait on the same variable, so notify_one could wake another sender
  // and leave the consumer asleep.
  config_cv_.notify_all();
}

void WebhookManager::ConsumeConfig(std::stop_token st) {
  std::unique_lock lock(config_mu_);
  // Unlike Take, this still returns true after a stop while changes remain, so accepted changes
  // are all applied before the thread ends.
  while (config_cv_.wait(lock, st, [&] { return !config_.empty(); })) {
    ConfigUpdate u = std::move(config_.front());
    config_.pop_front();
    lock.unlock();
    // A sender waiting for room goes on.
    config_cv_.notify_all();
    Apply(u);
    lock.lock();
  }
}

void WebhookManager::Apply(const ConfigUpdate& u) {
  if (u.Action == "create" || u.Action == "update")
    cache_.Put(u.Hook);
  else if (u.Action == "delete")
    cache_.Remove(u.Hook.ID);
}

void WebhookManager::StartWorkers() {
  std::lock_guard lock(workers_mu_);
  if (started_ || stopped_) return;
  started_ = true;
  // Set under the lock that a finishing worker needs for its decrement. The count lets Stop wait
  // with a time limit, which join does not offer.
  running_ = options_.workers;
  for (int i = 0; i < options_.workers; ++i)
    workers_.emplace_back([this](std::stop_token st) {
      Work(st);
      std::lock_guard done(workers_mu_);
      --running_;
      workers_done_.notify_all();
    });
}

void WebhookManager::Work(std::stop_token st) {
  while (auto event = events_.Take(st)) Deliver(*event, st);
}

void WebhookManager::Deliver(const WebhookEvent& event, std::stop_token quit) {
  for (const Webhook& hook : cache_.Snapshot()) {
    // An endpoint with no event types matches nothing.
    if (std::find(hook.EventTypes.begin(), hook.EventTypes.end(), event.Type) ==
        hook.EventTypes.end())
      continue;
    // Counted once per endpoint, not per attempt. With the defaults a dead endpoint can hold this
    // worker for about 46 s: four attempts of 10 s and pauses of 1, 2 and 3 s.
    if (SendWebhook(client_, hook, event, options_.delivery, quit, abort_.get_token()))
      ++delivered_;
    else
      ++failed_;
  }
}

void WebhookManager::Stop() {
  {
    std::lock_guard lock(config_mu_);
    // Closed before the consumer is stopped, so no change can be queued that nobody would take.
    config_closed_ = true;
  }
  config_cv_.notify_all();
  consumer_.request_stop();
  if (consumer_.joinable()) consumer_.join();

  std::unique_lock lock(workers_mu_);
  if (stopped_) return;
  stopped_ = true;
  for (auto& w : workers_) w.request_stop();
  // Deliveries in flight may finish within the grace; then their requests are cut.
  workers_done_.wait_for(lock, options_.stop_grace, [&] { return running_ == 0; });
  abort_.request_stop();
  // Moved out and joined without the lock: a finishing worker locks workers_mu_ itself, so joining
  // under it would deadlock.
  std::vector<std::jthread> workers = std::move(workers_);
  lock.unlock();
  for (auto& w : workers) w.join();
}

// The counters are read one after the other, so the pair may not match a single instant while
// workers run.
DeliveryCounts WebhookManager::Counts() const { return {delivered_.load(), failed_.load()}; }

namespace {

std::mutex g_manager_mu;
std::unique_ptr<WebhookManager> g_manager;
ManagerOptions g_options;

}  // namespace

WebhookManager& GetWebhookManager() {
  // Held while the manager is built, so concurrent first callers wait and get the same one.
  std::lock_guard lock(g_manager_mu);
  if (!g_manager) g_manager = std::make_unique<WebhookManager>(g_options);
  return *g_manager;
}

void ResetWebhookManagerForTesting(ManagerOptions options) {
  std::unique_ptr<WebhookManager> old;
  {
    std::lock_guard lock(g_manager_mu);
    old = std::move(g_manager);
    g_options = std::move(options);
  }
  // Destroyed outside the lock because the destructor waits for threads. References obtained
  // earlier are dangling from here on.
  old.reset();
}

}  // namespace tamri::webhook
