// Task completion: a final status message whose announced files are all stored becomes the
// task's artifact rows (with layer digests, manifest and configuration read from the registry),
// its manifest-list row and its final status, followed by the pending rebuild, the webhook
// event, the automatic builds of dependent application builds and retention. Also the check that
// ends tasks the CI stopped reporting on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "services/build/build_service.h"
#include "services/task/task_messages.h"
#include "services/task/task_service.h"
#include "services/task/task_webhook.h"
#include "services/user/user_service.h"

namespace tamri::registry_client {
class Client;
class ClientFactory;
struct ImageInfo;
}  // namespace tamri::registry_client

namespace tamri::task {

// The text of a task ended by the time-out check.
inline constexpr const char* kTimeoutMessage = "任务超时";

// What completion reaches outside the database.
struct FinishContext {
  std::shared_ptr<registry_client::ClientFactory> registry_clients;
  const Clock* clock = &SystemTime();
  // The webhook event queue; none: events are dropped with a log line.
  PushEventFunc push_event;
  // Runs a job on another thread, so that the details of a task (each with its registry reads
  // and rows) are recorded at the same time; false when it cannot take the job now (the caller
  // then runs it itself). None: the details are recorded one after the other.
  std::function<bool(std::function<void()>)> run_detail;
};

// True when every detail's announced types each have a stored file under its digest (a detail
// whose list does not parse counts as complete). False on a lookup failure.
bool checkArchiveFinish(const TaskStatusMsg& msg);

// Completes one final message: records, status, follow-up.
void dealTaskFinish(const FinishContext& ctx, TaskStatusMsg msg);
// Records the artifacts and, on success, the manifest list; changes msg's status and text when
// recording a success fails.
Result<void> dealTaskFinishImpl(const FinishContext& ctx, TaskStatusMsg& msg, const TaskDAO& task,
                                const build::BuildDAO& build);
// Pending rebuild, webhook event, automatic builds and retention after a final status.
void handleTaskPostProcessing(const FinishContext& ctx, const TaskStatusMsg& msg,
                              const TaskDAO& task, const build::BuildDAO& build);

// A client of the current registry.
Result<std::unique_ptr<registry_client::Client>> getRegistryClient(const FinishContext& ctx);
// The layer digests of the image, in manifest order.
Result<std::vector<std::string>> getImageLayerIDs(registry_client::Client& client,
                                                  const registry_client::ImageInfo& image);
// Builds the task's event and queues it; a task that no longer exists sends nothing.
Result<void> onWebHook(const FinishContext& ctx, const std::string& task_uuid, int status,
                       const std::string& message, const std::string& event_type);
// Starts a task for every application build on `base` with automatic builds on (oldest first,
// at most 1000); one refused because it is busy gets need_rebuild.
Result<void> triggerAutoBuildIfNeeded(const build::BuildDAO& base, const user::User& u);

// Ends every unfinished task not updated for an hour (by ctx.clock) as "任务超时", in batches of
// 100 by ascending id, each followed by its post-processing.
Result<void> checkTimeoutTasks(const FinishContext& ctx);

}  // namespace tamri::task
