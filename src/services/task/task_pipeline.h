// The task service's background work on the CI job's reports: the broker callbacks that queue
// delivered messages, the workers that process them, the archive worker that completes tasks
// whose files have all arrived, and the time-out monitor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "clients/mq/message.h"
#include "clients/mq/subscriber.h"
#include "core/worker_pool.h"
#include "services/task/task_finish.h"
#include "services/task/task_messages.h"

namespace tamri::task {

struct PipelineOptions {
  // Pause between two full passes of the archive worker; stored files and parked final messages
  // wake it for their task in between.
  std::chrono::milliseconds archive_interval{std::chrono::seconds(10)};
  // Pause between two time-out checks (the first one comes one pause after launch).
  std::chrono::milliseconds timeout_interval{std::chrono::minutes(5)};
  size_t status_capacity = 100;
  size_t data_capacity = 200;
  // Processing workers per queue, and the completions that may run at once (more wait in the
  // completion queue; beyond it a finished message waits for the next pass).
  int status_workers = 2;
  int data_workers = 4;
  int finish_workers = 4;
  size_t finish_queue = 256;
  // Threads recording the further details of the completions at the same time as their first
  // (a detail that finds no room is recorded by its completion itself).
  int detail_workers = 4;
  size_t detail_queue = 32;
};

class TaskPipeline : public std::enable_shared_from_this<TaskPipeline> {
 public:
  TaskPipeline(PipelineOptions options, FinishContext ctx);
  ~TaskPipeline();
  TaskPipeline(const TaskPipeline&) = delete;
  TaskPipeline& operator=(const TaskPipeline&) = delete;

  // Starts the archive worker, the time-out monitor and the processing workers, then subscribes
  // both topics (none: the reports are not received). A refused subscription is returned.
  Result<void> Launch(mq::Subscriber* subscriber, const std::string& status_topic,
                      const std::string& data_topic);
  // Deliveries are refused from the first moment (the broker keeps them for later), queued
  // messages are dropped, the workers and monitors end; completions already started finish.
  void Stop();

  // The broker callbacks: the whole batch is queued, or the broker is asked to deliver it again
  // later (queue full, or the service stopping).
  mq::ConsumeResult StatusCallback(const std::vector<mq::Message>& msgs);
  mq::ConsumeResult DataCallback(const std::vector<mq::Message>& msgs);

  void processStatusMessage(const mq::Message& msg);
  void processDataMessage(const mq::Message& msg);

  ArchiveWaitMap& archiveWaitMap() { return waits_; }
  // Runs one full pass of the archive worker now (tests).
  void SweepNow();
  // Runs one time-out check now under the check lock; false when one is running (tests).
  bool CheckTimeoutsNow();

 private:
  void Reader(std::stop_token st, bool status);
  void ArchiveWorker(std::stop_token st);
  // Checks the given waiting messages; with `full`, also abandons those of missing tasks and
  // hands over those the time-out check ended, and checks woken tasks between two entries so
  // that a long pass does not hold them up.
  void Pass(const std::vector<TaskStatusMsg>& msgs, bool full);
  // Checks the tasks woken since the last look.
  void PassWoken();
  // Queues the recording of a completion's detail on the detail pool; false when it has no room
  // or the pipeline is stopped.
  bool SubmitDetail(std::function<void()> job);
  // Claims the entry and queues its completion; false when it could not be queued.
  bool Complete(TaskStatusMsg msg);
  void Wake(std::vector<std::string> task_ids);
  void TimeoutMonitor(std::stop_token st);
  void RunTimeoutCheck();

  const PipelineOptions options_;
  const FinishContext ctx_;
  DeliveryQueue status_queue_;
  DeliveryQueue data_queue_;
  ArchiveWaitMap waits_;
  std::unique_ptr<WorkerPool> finish_pool_;
  std::unique_ptr<WorkerPool> detail_pool_;

  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  std::vector<std::string> woken_;

  // The time-out check lock: taken without waiting, released by the check when it ends.
  std::atomic<bool> checking_{false};
  std::mutex check_mu_;
  std::jthread check_thread_;

  std::mutex run_mu_;
  bool running_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace tamri::task
