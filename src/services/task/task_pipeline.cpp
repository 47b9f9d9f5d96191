/*
 * Carries the CI job's reports from the broker callbacks to finished tasks. A callback queues a
 * batch, reader threads decode each message, and then a final status is parked in the wait map or
 * a data message is stored as an artifact file. Either event wakes the archive worker, which
 * checks whether a parked task's files are there and hands it to the finish pool; a full pass at
 * intervals covers what the wake-ups miss. A separate monitor starts the time-out checks. The
 * queues take deliveries only between Launch and Stop, and Stop ends threads and pools in a fixed
 * order.
 */
#include "services/task/task_pipeline.h"

#include <algorithm>
#include <exception>

#include "core/log.h"
#include "core/util.h"
#include "services/artifact/artifact_service.h"
#include "services/task/task_service.h"

namespace tamri::task {
namespace {

const Log& L() {
  static const Log log = NewLogger("task");
  return log;
}

// Logs no more than the body's first 100 bytes, the default of BodySummary, because a data message
// carries a whole file as base64. The broker has already been told Success, so the message is not
// delivered again.
void LogDecodeFailure(const mq::Message& m, const Error& e) {
  L().Errorf("消息体解析失败，MsgID:{} 消息头:{} 错误:{} 消息体摘要:{}", m.msg_id,
             PropertiesText(m.properties), e, BodySummary(m.body));
}

}  // namespace

TaskPipeline::TaskPipeline(PipelineOptions options, FinishContext ctx)
    : options_(std::move(options)),
      ctx_([&] {
        // The hook is set on the parameter because ctx_ is const once built. It captures `this`,
        // so completions that may call it have to end before the pipeline does.
        ctx.run_detail = [this](std::function<void()> job) { return SubmitDetail(std::move(job)); };
        return std::move(ctx);
      }()),
      status_queue_(options_.status_capacity),
      data_queue_(options_.data_capacity) {
  // Closed until Launch reopens them: an earlier delivery is handed back to the broker instead of
  // sitting in a queue without readers.
  status_queue_.Close();
  data_queue_.Close();
}

TaskPipeline::~TaskPipeline() { Stop(); }

Result<void> TaskPipeline::Launch(mq::Subscriber* subscriber, const std::string& status_topic,
                                  const std::string& data_topic) {
  {
    std::lock_guard lock(run_mu_);
    if (running_) return {};
    running_ = true;
    finish_pool_ = std::make_unique<WorkerPool>(static_cast<size_t>(options_.finish_workers),
                                                options_.finish_queue);
    if (options_.detail_workers > 0)
      detail_pool_ = std::make_unique<WorkerPool>(static_cast<size_t>(options_.detail_workers),
                                                  options_.detail_queue);
    status_queue_.Reopen();
    data_queue_.Reopen();
    threads_.emplace_back([this](std::stop_token st) { ArchiveWorker(st); });
    threads_.emplace_back([this](std::stop_token st) { TimeoutMonitor(st); });
    for (int i = 0; i < options_.status_workers; ++i)
      threads_.emplace_back([this](std::stop_token st) { Reader(st, true); });
    for (int i = 0; i < options_.data_workers; ++i)
      threads_.emplace_back([this](std::stop_token st) { Reader(st, false); });
  }
  if (!subscriber) {
    L().Warn("未配置消息队列订阅，任务状态与数据消息不会被接收");
    return {};
  }
  // The subscriptions outlive this object in the process-wide consumer: a delivery after it is
  // gone is refused like one after Stop.
  std::weak_ptr<TaskPipeline> self = weak_from_this();
  // The outer lambda fixes which topic the inner one serves; lock() keeps the pipeline alive for
  // the length of one delivery.
  auto callback = [self](bool status) {
    return [self, status](const std::vector<mq::Message>& msgs) {
      auto p = self.lock();
      if (!p) return mq::ConsumeResult::SuspendCurrentQueueAMoment;
      return status ? p->StatusCallback(msgs) : p->DataCallback(msgs);
    };
  };
  if (auto r = subscriber->Subscribe(status_topic, callback(true)); !r) return r;
  if (auto r = subscriber->Subscribe(data_topic, callback(false)); !r) return r;
  return {};
}

void TaskPipeline::Stop() {
  std::vector<std::jthread> threads;
  std::unique_ptr<WorkerPool> pool, details;
  {
    // Threads and pools move into locals under the lock and are ended without it: a worker being
    // joined may be inside Complete, waiting for run_mu_, and joining it with the lock held would
    // deadlock. Once the members are empty, Complete and SubmitDetail return false.
    std::lock_guard lock(run_mu_);
    if (!running_) return;
    running_ = false;
    threads = std::move(threads_);
    threads_.clear();
    pool = std::move(finish_pool_);
    details = std::move(detail_pool_);
  }
  // Closed under the queue lock: from here on every delivery is refused, none lands in a queue
  // that nobody reads.
  size_t dropped = status_queue_.Close() + data_queue_.Close();
  if (dropped) L().Warnf("服务停止，丢弃 {} 条未处理的消息", dropped);
  // The request goes to each thread before the first join, so they wind down together rather than
  // one after another.
  for (auto& t : threads) t.request_stop();
  wake_cv_.notify_all();
  threads.clear();
  {
    std::lock_guard lock(check_mu_);
    if (check_thread_.joinable()) check_thread_.join();
  }
  // Completions still running may wait for details queued on the detail pool: it ends after
  // them.
  if (pool) pool->Shutdown();
  if (details) details->Shutdown();
}

// The lock keeps Stop from taking the pool between the test and the submit. A completion still
// running during Stop gets false here and records its details itself.
bool TaskPipeline::SubmitDetail(std::function<void()> job) {
  std::lock_guard lock(run_mu_);
  return detail_pool_ && detail_pool_->TrySubmit(std::move(job));
}

mq::ConsumeResult TaskPipeline::StatusCallback(const std::vector<mq::Message>& msgs) {
  switch (status_queue_.OfferAll(msgs)) {
    case DeliveryQueue::Offer::Accepted:
      for (const auto& m : msgs) L().Debugf("状态消息进入管道 MsgID:{}", m.msg_id);
      return mq::ConsumeResult::Success;
    case DeliveryQueue::Offer::Full:
      L().Warnf("状态消息管道已满，{} 条消息稍后重新投递 MsgID:{}", msgs.size(),
                msgs.empty() ? "" : msgs.front().msg_id);
      break;
    case DeliveryQueue::Offer::Closed:
      break;
  }
  return mq::ConsumeResult::SuspendCurrentQueueAMoment;
}

// Success is returned once the batch is queued, not once it is processed, so a later decoding or
// storage error is logged and not answered with a redelivery.
mq::ConsumeResult TaskPipeline::DataCallback(const std::vector<mq::Message>& msgs) {
  switch (data_queue_.OfferAll(msgs)) {
    case DeliveryQueue::Offer::Accepted:
      for (const auto& m : msgs) L().Debugf("数据消息进入管道 MsgID:{}", m.msg_id);
      return mq::ConsumeResult::Success;
    case DeliveryQueue::Offer::Full:
      L().Warnf("数据消息管道已满，{} 条消息稍后重新投递 MsgID:{}", msgs.size(),
                msgs.empty() ? "" : msgs.front().msg_id);
      break;
    case DeliveryQueue::Offer::Closed:
      break;
  }
  return mq::ConsumeResult::SuspendCurrentQueueAMoment;
}

void TaskPipeline::Reader(std::stop_token st, bool status) {
  DeliveryQueue& q = status ? status_queue_ : data_queue_;
  while (auto m = q.Take(st)) {
    // An exception leaving a thread function would terminate the process, so it is caught per
    // message and the loop goes on with the next one.
    try {
      if (status)
        processStatusMessage(*m);
      else
        processDataMessage(*m);
    } catch (const std::exception& e) {
      L().Errorf("{}处理异常: {}\nMsgID:{}", status ? "状态" : "数据", e.what(), m->msg_id);
    } catch (...) {
      L().Errorf("{}处理异常: {}\nMsgID:{}", status ? "状态" : "数据", "unknown exception",
                 m->msg_id);
    }
  }
}

void TaskPipeline::processStatusMessage(const mq::Message& m) {
  auto parsed = ParseTaskStatusMsg(m.body);
  if (!parsed) {
    LogDecodeFailure(m, parsed.error());
    return;
  }
  TaskStatusMsg& msg = *parsed;
  if (msg.TaskID.empty()) {
    L().Errorf("状态消息中 task_id 为空，MsgID:{} 消息头:{} 消息体摘要:{}", m.msg_id,
               PropertiesText(m.properties), BodySummary(m.body));
    return;
  }
  L().Debugf("成功解析状态消息，任务ID:{} 任务状态:{}", msg.TaskID, msg.Status);
  switch (msg.Status) {
    case kStatusPending:
      L().Warnf("不应收到pending任务状态，丢弃消息: TaskID={}", msg.TaskID);
      return;
    case kStatusRunning:
      L().Debugf("任务开始运行: TaskID={}", msg.TaskID);
      if (auto r = updateTaskStatus(msg.TaskID, kStatusRunning, "任务运行中", "", ""); !r)
        L().Errorf("更新任务状态失败: TaskID={}, err={}", msg.TaskID, r.error());
      return;
    case kStatusSuccess:
    case kStatusFailure:
    case kStatusError: {
      L().Debugf("任务结束运行: TaskID={} status:{}", msg.TaskID, msg.Status);
      if (msg.Data.Details.empty()) {
        L().Warnf("任务 {} 收到状态:{}，但消息中details字段为空，丢弃消息", msg.TaskID, msg.Status);
        return;
      }
      if (waits_.Contains(msg.TaskID)) {
        L().Warnf("查询列表，任务 {} 已存在", msg.TaskID);
        return;
      }
      auto task = GetTaskByUUID(msg.TaskID);
      if (!task) return;
      // The wait map forgets a task once its completion ends and starts empty with the process, so
      // a repeated final message is then recognised by the stored status.
      if (IsFinal(task->TaskStatus)) {
        L().Warnf("查询数据库，任务：{} 已是完成状态", msg.TaskID);
        return;
      }
      std::string id = msg.TaskID;
      if (!waits_.Store(std::move(msg))) {
        L().Warnf("查询列表，任务 {} 已存在", id);
        return;
      }
      Wake({id});
      return;
    }
    default:
      L().Warnf("收到未知任务状态:{}，丢弃消息: TaskID={}", msg.Status, msg.TaskID);
  }
}

void TaskPipeline::processDataMessage(const mq::Message& m) {
  auto parsed = ParseTaskDataMsg(m.body);
  if (!parsed) {
    LogDecodeFailure(m, parsed.error());
    return;
  }
  const TaskDataMsg& msg = *parsed;
  L().Debugf("成功解析数据消息，任务ID:{} 文件类型:{}", msg.TaskID, msg.DataType);
  if (msg.TaskID.empty() || msg.DataB64.empty()) {
    L().Errorf("收到无效的数据消息:任务ID:{} 数据长度:{}", msg.TaskID, msg.DataB64.size());
    return;
  }
  if (!artifact::IsValidFileType(msg.DataType)) {
    L().Errorf("数据消息中数据类型无效: {}", fmt::format("无效的文件类型: {}", msg.DataType));
    return;
  }
  if (auto r = artifact::CreateArtifactFile(msg.Sha256, msg.DataB64, msg.DataType, GenerateUUID());
      !r) {
    L().Errorf("存储数据消息失败: {}", r.error());
    return;
  }
  // Asked after the file is stored. A final message parked before this point is found here; one
  // parked later wakes its own check, which can already see the file. Tasks sharing the digest are
  // woken together.
  if (auto ids = waits_.TasksWithDigest(msg.Sha256); !ids.empty()) Wake(std::move(ids));
}

void TaskPipeline::Wake(std::vector<std::string> task_ids) {
  {
    std::lock_guard lock(wake_mu_);
    woken_.insert(woken_.end(), std::make_move_iterator(task_ids.begin()),
                  std::make_move_iterator(task_ids.end()));
  }
  wake_cv_.notify_one();
}

void TaskPipeline::ArchiveWorker(std::stop_token st) {
  // The deadline moves only after a full pass, so frequent wake-ups cannot postpone it. The pause
  // counts from the end of a pass: with 10 s and a pass lasting 3 s, passes start about 13 s
  // apart.
  auto next_pass = std::chrono::steady_clock::now() + options_.archive_interval;
  while (!st.stop_requested()) {
    {
      std::unique_lock lock(wake_mu_);
      wake_cv_.wait_until(lock, st, next_pass, [&] { return !woken_.empty(); });
      if (st.stop_requested()) return;
    }
    PassWoken();
    if (std::chrono::steady_clock::now() >= next_pass) {
      Pass(waits_.Waiting(), true);
      next_pass = std::chrono::steady_clock::now() + options_.archive_interval;
    }
  }
}

void TaskPipeline::SweepNow() { Pass(waits_.Waiting(), true); }

void TaskPipeline::PassWoken() {
  std::vector<std::string> woken;
  {
    std::lock_guard lock(wake_mu_);
    // Swapped out so that Wake is not blocked during the checks. Sorting and unique then reduce
    // {b, a, b} to {a, b}: several files for one task cost one check.
    woken.swap(woken_);
  }
  if (woken.empty()) return;
  std::sort(woken.begin(), woken.end());
  woken.erase(std::unique(woken.begin(), woken.end()), woken.end());
  Pass(waits_.Waiting(woken), false);
}

void TaskPipeline::Pass(const std::vector<TaskStatusMsg>& msgs, bool full) {
  for (const auto& msg : msgs) {
    // The nesting stops at one level, since PassWoken calls Pass with `full` false. It may
    // complete an entry still ahead in `msgs`; Complete then fails to claim that entry, so it is
    // not queued twice.
    if (full) PassWoken();
    try {
      if (checkArchiveFinish(msg)) {
        Complete(msg);
        continue;
      }
      if (!full) continue;
      auto task = GetTaskByUUID(msg.TaskID);
      if (!task) {
        L().Errorf("获取任务失败: {}", RecordNotFound());
        waits_.Remove(msg.TaskID);
        continue;
      }
      // Both status and message must match: a task in error for another reason stays parked.
      if (task->TaskStatus == kStatusError && task->Message == kTimeoutMessage) {
        L().Warnf("判定任务 {} 超时，放弃归档检查", msg.TaskID);
        TaskStatusMsg timed_out = msg;
        timed_out.Status = kStatusError;
        timed_out.Message = kTimeoutMessage;
        Complete(std::move(timed_out));
      }
    } catch (const std::exception& e) {
      L().Errorf("归档检查异常: {} TaskID={}", e.what(), msg.TaskID);
    }
  }
}

bool TaskPipeline::Complete(TaskStatusMsg msg) {
  std::string id = msg.TaskID;
  // Claiming before submitting lets one caller win. If the pool is full or already taken by Stop,
  // the entry goes back to waiting for a later pass.
  if (!waits_.Claim(id)) return false;
  bool queued = false;
  {
    std::lock_guard lock(run_mu_);
    if (finish_pool_) {
      queued = finish_pool_->TrySubmit([this, msg = std::move(msg)]() mutable {
        std::string id = msg.TaskID;
        try {
          dealTaskFinish(ctx_, std::move(msg));
        } catch (const std::exception& e) {
          L().Errorf("任务 {} 归档异常: {}", id, e.what());
        }
        waits_.Remove(id);
      });
    }
  }
  if (!queued) waits_.Unclaim(id);
  return queued;
}

void TaskPipeline::TimeoutMonitor(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    {
      std::unique_lock lock(mu);
      // Nothing notifies this local condition variable and the predicate stays false, so this is a
      // sleep that a stop request cuts short.
      cv.wait_for(lock, st, options_.timeout_interval, [] { return false; });
    }
    if (st.stop_requested()) {
      L().Info("超时监控已终止");
      return;
    }
    if (!CheckTimeoutsNow()) L().Warn("前次检查仍在执行，跳过本次检查");
  }
}

bool TaskPipeline::CheckTimeoutsNow() {
  bool expected = false;
  if (!checking_.compare_exchange_strong(expected, true)) return false;
  std::lock_guard lock(check_mu_);
  // The previous check has cleared checking_ as its last step, so this join only collects a thread
  // that is ending. The result true means started, not finished.
  if (check_thread_.joinable()) check_thread_.join();
  check_thread_ = std::jthread([this] { RunTimeoutCheck(); });
  return true;
}

void TaskPipeline::RunTimeoutCheck() {
  try {
    if (auto r = checkTimeoutTasks(ctx_); !r) L().Errorf("检查失败: {}", r.error());
  } catch (const std::exception& e) {
    L().Errorf("检查失败: {}", e.what());
  }
  // Reached after a returned error and a caught exception alike; if the flag stayed set, later
  // checks would be skipped.
  checking_.store(false);
}

}  // namespace tamri::task
