/*
 * Parses CI message bodies into task structs and provides two mutex-guarded containers for
 * messages in progress. The parsers go through the same small readers, which keep a field's
 * default when its key is absent or null and report a wrong type as an invalid-input error.
 * DeliveryQueue passes batches to blocking takers until it is closed. ArchiveWaitMap holds one
 * status message per task and uses a claim mark to let a single caller work on it. Its lookups
 * return copies, so callers work without holding the lock.
 */
#include "services/task/task_messages.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/strings.h"

namespace tamri::task {
namespace {

using nlohmann::json;

// Fractions show their value, as in "number 1.5", integers show just "number", and the rest use
// the library's name, such as "string" or "array".
std::string TypeName(const json& v) {
  if (v.is_number_float()) return "number " + v.dump();
  if (v.is_number()) return "number";
  return v.type_name();
}

// A text value under "status" gives "json: cannot unmarshal string into field status of type int".
Error Mismatch(const json& v, std::string_view field, std::string_view want) {
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", TypeName(v), field, want),
      ErrorKind::Invalid);
}

// Each reader leaves `out` alone for an absent or null key.
Result<void> ReadString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(Mismatch(*it, key, "string"));
  out = it->get<std::string>();
  return {};
}

Result<void> ReadInt(const json& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The library stores parsed non-negative integers as unsigned, so they are handled first and
  // compared as unsigned: 2147483647 passes and 2147483648 is refused.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int>::max()))
      return Fail(Mismatch(*it, key, "int"));
    out = static_cast<int>(v);
    return {};
  }
  // Reached by negative integers, since the branch above took the unsigned ones. Fractions fall
  // through to the error below, even 1.0.
  if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
      return Fail(Mismatch(*it, key, "int"));
    out = static_cast<int>(v);
    return {};
  }
  return Fail(Mismatch(*it, key, "int"));
}

Result<json> ParseObject(std::string_view body, const char* what) {
  // The false turns exceptions off, so malformed text comes back as a discarded value.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON body", ErrorKind::Invalid);
  // A body of null counts as an empty object, leaving every field at its default.
  if (j.is_null()) return json::object();
  if (!j.is_object()) return Fail(Mismatch(j, what, "object"));
  return j;
}

// One decimal int as the whole text (an optional sign, then digits).
Result<int> ParseDecimalInt(std::string_view text) {
  int v = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over first.
  if (begin != end && *begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, end, v);
  // Tested before the range: from_chars consumes all the digits even on overflow, so "99999999999"
  // is out of range while "99999999999x" is invalid syntax. Empty text and a lone "+" are invalid
  // syntax too.
  if (begin == end || ec == std::errc::invalid_argument || p != end)
    return Fail(fmt::format("parsing \"{}\": invalid syntax", text));
  if (ec == std::errc::result_out_of_range)
    return Fail(fmt::format("parsing \"{}\": value out of range", text));
  return v;
}

}  // namespace

Result<TaskStatusMsg> ParseTaskStatusMsg(std::string_view body) {
  auto j = ParseObject(body, "TaskStatusMsg");
  if (!j) return Fail(j.error());
  TaskStatusMsg m;
  // The braced list runs all the readers before the loop looks at any result, so with several bad
  // fields the first in this order is reported.
  for (auto r : {ReadString(*j, "task_id", m.TaskID), ReadInt(*j, "status", m.Status),
                 ReadString(*j, "message", m.Message), ReadString(*j, "test_result", m.TestResult),
                 ReadString(*j, "sign_success", m.SignSuccess)})
    if (!r) return Fail(r.error());
  auto data = j->find("data");
  if (data == j->end() || data->is_null()) return m;
  if (!data->is_object()) return Fail(Mismatch(*data, "data", "object"));
  if (auto r = ReadString(*data, "manifest_sha256", m.Data.ManifestSha256); !r)
    return Fail(r.error());
  auto details = data->find("details");
  if (details == data->end() || details->is_null()) return m;
  if (!details->is_array()) return Fail(Mismatch(*details, "data.details", "array"));
  for (const auto& d : *details) {
    TaskStatusSubData sub;
    // A null element still adds a detail with default fields, so the details keep the count and
    // order of the array.
    if (!d.is_null()) {
      if (!d.is_object()) return Fail(Mismatch(d, "data.details", "object"));
      for (auto r : {ReadString(d, "arch", sub.Arch), ReadString(d, "sha256", sub.Sha256),
                     ReadString(d, "files", sub.Files)})
        if (!r) return Fail(r.error());
    }
    m.Data.Details.push_back(std::move(sub));
  }
  return m;
}

Result<TaskDataMsg> ParseTaskDataMsg(std::string_view body) {
  auto j = ParseObject(body, "TaskDataMsg");
  if (!j) return Fail(j.error());
  TaskDataMsg m;
  for (auto r : {ReadString(*j, "task_id", m.TaskID), ReadString(*j, "arch", m.Arch),
                 ReadString(*j, "data_b64", m.DataB64), ReadInt(*j, "data_type", m.DataType),
                 ReadString(*j, "sha256", m.Sha256)})
    if (!r) return Fail(r.error());
  return m;
}

// Duplicates collapse: "1, 2,2" gives {1, 2}, and checkArchiveFinish counts on that size. The
// first bad part ends the parse, so "1,x" sets bad_part to "x".
Result<std::set<int>> ParseAnnouncedTypes(std::string_view files, std::string* bad_part) {
  std::set<int> out;
  for (const auto& part : Split(files, ',')) {
    std::string text = TrimSpace(part);
    auto n = ParseDecimalInt(text);
    if (!n) {
      if (bad_part) *bad_part = text;
      return Fail(n.error());
    }
    out.insert(*n);
  }
  return out;
}

// Follows the map's key order, so equal maps give equal text: "map[a:1 b:2]", or "map[]" when
// empty.
std::string PropertiesText(const std::map<std::string, std::string>& props) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : props) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// n counts bytes, not characters; a shorter body is returned whole.
std::string BodySummary(std::string_view body, size_t n) {
  return std::string(body.substr(0, std::min(n, body.size())));
}

// Takes the whole batch or nothing. With capacity 10 and 8 held, a batch of 3 is Full and none of
// it is stored, so the caller can offer the same batch again without duplicates.
DeliveryQueue::Offer DeliveryQueue::OfferAll(const std::vector<mq::Message>& batch) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Offer::Closed;
    // An empty queue takes any batch, so a batch larger than the capacity is not refused forever.
    if (!items_.empty() && items_.size() + batch.size() > capacity_) return Offer::Full;
    for (const auto& m : batch) items_.push_back(m);
  }
  // Notified after the lock is released, so a woken taker does not have to wait for it. One
  // message needs just one taker.
  if (batch.size() == 1)
    cv_.notify_one();
  else
    cv_.notify_all();
  return Offer::Accepted;
}

std::optional<mq::Message> DeliveryQueue::Take(std::stop_token st) {
  std::unique_lock lock(mu_);
  // Wakes for a message, for Close or for a stop request; the predicate also absorbs spurious
  // wake-ups.
  cv_.wait(lock, st, [&] { return !items_.empty() || closed_; });
  // Stop is tested first, so a stopping taker leaves queued messages where they are. An empty
  // queue at this point means it was closed.
  if (st.stop_requested() || items_.empty()) return std::nullopt;
  mq::Message m = std::move(items_.front());
  items_.pop_front();
  return m;
}

// Discards what is queued and returns how many messages that was. Offers are refused from then on,
// and all waiting takers wake and get nullopt.
size_t DeliveryQueue::Close() {
  size_t dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped = items_.size();
    items_.clear();
  }
  cv_.notify_all();
  return dropped;
}

// Only the flag needs resetting, as Close has emptied the queue and nothing could be added since.
void DeliveryQueue::Reopen() {
  std::lock_guard lock(mu_);
  closed_ = false;
}

size_t DeliveryQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// True for claimed entries too, unlike the Waiting lists.
bool ArchiveWaitMap::Contains(const std::string& task_id) const {
  std::lock_guard lock(mu_);
  return entries_.contains(task_id);
}

// A newer message replaces one that is still waiting, but a claimed entry is refused so that it
// stays unchanged while its claimer works on it.
bool ArchiveWaitMap::Store(TaskStatusMsg msg) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(msg.TaskID);
  if (it != entries_.end()) {
    if (it->second.claimed) return false;
    it->second.msg = std::move(msg);
    return true;
  }
  // Copied first because msg is moved in the same call below, and the order in which arguments are
  // evaluated is not fixed.
  std::string id = msg.TaskID;
  entries_.emplace(std::move(id), Entry{std::move(msg), false});
  return true;
}

// A snapshot: an entry may be claimed or removed right after the lock is released, so Claim has to
// decide before any work starts.
std::vector<TaskStatusMsg> ArchiveWaitMap::Waiting() const {
  std::lock_guard lock(mu_);
  std::vector<TaskStatusMsg> out;
  for (const auto& [id, e] : entries_)
    if (!e.claimed) out.push_back(e.msg);
  return out;
}

// Follows the order of ids and silently skips those that are unknown or claimed.
std::vector<TaskStatusMsg> ArchiveWaitMap::Waiting(const std::vector<std::string>& ids) const {
  std::lock_guard lock(mu_);
  std::vector<TaskStatusMsg> out;
  for (const auto& id : ids) {
    auto it = entries_.find(id);
    if (it != entries_.end() && !it->second.claimed) out.push_back(it->second.msg);
  }
  return out;
}

std::vector<std::string> ArchiveWaitMap::TasksWithDigest(const std::string& sha256) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, e] : entries_) {
    if (e.claimed) continue;
    for (const auto& d : e.msg.Data.Details) {
      if (d.Sha256 == sha256) {
        out.push_back(id);
        // Lists a task once even when several of its details share the digest.
        break;
      }
    }
  }
  return out;
}

// Tests and sets the mark under one lock, so of two callers racing for a task only one gets true.
// The entry stays in the map until Remove, or goes back to waiting through Unclaim.
bool ArchiveWaitMap::Claim(const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(task_id);
  if (it == entries_.end() || it->second.claimed) return false;
  it->second.claimed = true;
  return true;
}

void ArchiveWaitMap::Unclaim(const std::string& task_id) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(task_id); it != entries_.end()) it->second.claimed = false;
}

// Erases the entry whether claimed or not; an unknown id does nothing.
void ArchiveWaitMap::Remove(const std::string& task_id) {
  std::lock_guard lock(mu_);
  entries_.erase(task_id);
}

size_t ArchiveWaitMap::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tamri::task
