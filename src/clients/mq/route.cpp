// Name servers, topic routes and the average allocation of queues.
#include "clients/mq/route.h"

#include <fmt/format.h>

#include <algorithm>

#include "clients/mq/connection.h"
#include "clients/mq/remoting.h"
#include "core/strings.h"

namespace tamri::mq {
namespace {

constexpr int kPermRead = 0x4;

}  // namespace

std::string QueueText(const MessageQueue& mq) {
  return fmt::format("{}@{}#{}", mq.topic, mq.broker_name, mq.queue_id);
}

nlohmann::json QueueJson(const MessageQueue& mq) {
  return {{"topic", mq.topic}, {"brokerName", mq.broker_name}, {"queueId", mq.queue_id}};
}

// Commas are turned into semicolons first, so both separators work and may be mixed: "a:1,b:2;c:3"
// gives three entries. SplitHostPort serves only as a check; the entry is returned as written. One
// bad entry fails the whole list.
Result<std::vector<std::string>> ParseNameServers(const std::string& text) {
  std::vector<std::string> out;
  std::string normalized = text;
  std::replace(normalized.begin(), normalized.end(), ',', ';');
  for (const std::string& part : SplitNonEmpty(normalized, ';')) {
    auto hp = SplitHostPort(part);
    if (!hp) return Fail(Wrapf(hp.error(), "invalid name server address {}", part));
    out.push_back(part);
  }
  if (out.empty()) return Fail("no name server address", ErrorKind::Invalid);
  return out;
}

// Each client takes one contiguous slice, and the first n % c clients get one queue more. With 8
// queues and 3 clients, mod is 2: index 0 gets 0-2, index 1 gets 3-5, and index 2 starts at
// 2*2+2=6 and gets 6-7. The slices fit together only if all clients pass the same lists in the
// same order. A client missing from cids gets nothing.
std::vector<MessageQueue> AllocateAveragely(const std::vector<MessageQueue>& all,
                                            const std::vector<std::string>& cids,
                                            const std::string& self) {
  std::vector<MessageQueue> out;
  auto it = std::find(cids.begin(), cids.end(), self);
  if (it == cids.end() || all.empty()) return out;
  size_t index = static_cast<size_t>(it - cids.begin());
  size_t n = all.size(), c = cids.size();
  size_t mod = n % c;
  size_t average = n <= c ? 1 : (mod > 0 && index < mod ? n / c + 1 : n / c);
  size_t start = (mod > 0 && index < mod) ? index * average : index * average + mod;
  // With more clients than queues, start can lie past the end; the test keeps the unsigned n -
  // start from wrapping.
  size_t range = start >= n ? 0 : std::min(average, n - start);
  for (size_t i = 0; i < range; ++i) out.push_back(all[(start + i) % n]);
  return out;
}

Result<TopicRoute> ParseTopicRoute(const std::string& topic, std::string_view json) {
  auto parsed = ParseLenientJson(json);
  if (!parsed) return Fail(Wrapf(parsed.error(), "bad route of topic {}", topic));
  TopicRoute route;
  try {
    const auto& j = *parsed;
    // Brokers are read before queues because the queue loop drops entries whose broker has no
    // address here.
    if (j.contains("brokerDatas")) {
      for (const auto& b : j["brokerDatas"]) {
        std::string name = b.value("brokerName", "");
        if (!b.contains("brokerAddrs") || !b["brokerAddrs"].is_object()) continue;
        const auto& addrs = b["brokerAddrs"];
        if (addrs.contains("0") && addrs["0"].is_string())
          route.brokers[name] = addrs["0"].get<std::string>();
      }
    }
    if (j.contains("queueDatas")) {
      for (const auto& q : j["queueDatas"]) {
        std::string name = q.value("brokerName", "");
        // A missing perm counts as 6, which includes the read bit; a missing readQueueNums yields
        // no queues.
        int perm = q.value("perm", 6);
        int n = q.value("readQueueNums", 0);
        if ((perm & kPermRead) == 0 || !route.brokers.contains(name)) continue;
        for (int i = 0; i < n && i < 4096; ++i) route.queues.push_back({topic, name, i});
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("bad route of topic {}: {}", topic, e.what()), ErrorKind::Invalid);
  }
  std::sort(route.queues.begin(), route.queues.end());
  return route;
}

}  // namespace tamri::mq
