// The CI job's reports as the task service receives them: the status and data message bodies,
// the bounded in-process queues between the broker callbacks and the processing workers, and
// the map where final status messages wait for their files.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "clients/mq/message.h"
#include "core/error.h"

namespace tamri::task {

// One built architecture of a final status message.
struct TaskStatusSubData {
  std::string Arch;    // "amd64" or "arm64"
  std::string Sha256;  // the image digest; its files are filed under it
  std::string Files;   // announced data types, comma-separated ("2, 4,5")
};

struct TaskStatusData {
  std::string ManifestSha256;
  std::vector<TaskStatusSubData> Details;
};

// The body of a status message.
struct TaskStatusMsg {
  std::string TaskID;
  int Status = 0;
  std::string Message;
  TaskStatusData Data;
  std::string TestResult;
  std::string SignSuccess;
};

// The body of a data message. The content stays base64 text as received.
struct TaskDataMsg {
  std::string TaskID;
  std::string Arch;
  std::string DataB64;
  int DataType = 0;
  std::string Sha256;
};

// Decoding as the CI job writes the bodies: unknown keys are ignored, absent or null keys keep
// their zero value, a key of the wrong type fails the whole body.
Result<TaskStatusMsg> ParseTaskStatusMsg(std::string_view body);
Result<TaskDataMsg> ParseTaskDataMsg(std::string_view body);

// The data types a detail announces in its files list: numbers separated by commas, blanks
// around each ignored ("2, 4,5"). The first part that is not a number fails the whole list (an
// empty list too); `bad_part`, when given, receives it trimmed. The errors have Go's strconv
// texts: `parsing "x": invalid syntax`, `parsing "x": value out of range`.
Result<std::set<int>> ParseAnnouncedTypes(std::string_view files, std::string* bad_part = nullptr);

// The message properties as one log value: map[key:value key:value].
std::string PropertiesText(const std::map<std::string, std::string>& props);
// The first `n` bytes of a body, for log lines.
std::string BodySummary(std::string_view body, size_t n = 100);

// Delivered messages waiting for a processing worker. A batch is taken whole or not at all, so
// a callback can ask the broker to deliver it again later without half of it already queued; an
// empty queue takes any batch.
class DeliveryQueue {
 public:
  enum class Offer { Accepted, Full, Closed };
  explicit DeliveryQueue(size_t capacity) : capacity_(capacity) {}
  Offer OfferAll(const std::vector<mq::Message>& batch);
  // The oldest message, waiting for one; nullopt once `st` is requested or the queue is closed
  // and empty.
  std::optional<mq::Message> Take(std::stop_token st);
  // Refuses later offers and drops what is queued; returns how many were dropped.
  size_t Close();
  // Accepts offers again (a service launched after a stop).
  void Reopen();
  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<mq::Message> items_;
  bool closed_ = false;
};

// Final status messages by task UUID, waiting until their announced files are stored. An entry
// that the completion has claimed stays until the completion ends, so a repeated final message
// arriving meanwhile still finds it.
class ArchiveWaitMap {
 public:
  // True when the task has an entry, waiting or being completed.
  bool Contains(const std::string& task_id) const;
  // Stores or replaces the task's waiting message; false (nothing stored) when its entry is
  // being completed.
  bool Store(TaskStatusMsg msg);
  // The waiting (unclaimed) messages.
  std::vector<TaskStatusMsg> Waiting() const;
  // The waiting messages of these tasks.
  std::vector<TaskStatusMsg> Waiting(const std::vector<std::string>& task_ids) const;
  // UUIDs of the waiting tasks with a detail under the digest.
  std::vector<std::string> TasksWithDigest(const std::string& sha256) const;
  // Marks a waiting entry as being completed; false when absent or already claimed.
  bool Claim(const std::string& task_id);
  // Returns a claimed entry to waiting.
  void Unclaim(const std::string& task_id);
  void Remove(const std::string& task_id);
  size_t size() const;

 private:
  struct Entry {
    TaskStatusMsg msg;
    bool claimed = false;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tamri::task
