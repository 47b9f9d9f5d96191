// Queues and routes of the broker cluster: the queue record, the name-server list, a topic's
// route as the name server describes it, and the average allocation of queues to clients.
#pragma once

#include <compare>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tamri::mq {

struct MessageQueue {
  std::string topic;
  std::string broker_name;
  int queue_id = 0;
  auto operator<=>(const MessageQueue&) const = default;
};

// "topic@broker#id", for log lines.
std::string QueueText(const MessageQueue& mq);
// The queue as the broker's JSON bodies spell it.
nlohmann::json QueueJson(const MessageQueue& mq);

// Splits and checks a name-server list.
Result<std::vector<std::string>> ParseNameServers(const std::string& text);

// The queues of `all` (sorted) that the client `self` of the sorted `cids` gets under the
// average allocation strategy.
std::vector<MessageQueue> AllocateAveragely(const std::vector<MessageQueue>& all,
                                            const std::vector<std::string>& cids,
                                            const std::string& self);

// The queue set of one topic as the name server describes it.
struct TopicRoute {
  std::vector<MessageQueue> queues;            // readable queues with a master broker, sorted
  std::map<std::string, std::string> brokers;  // broker name -> master address
};
Result<TopicRoute> ParseTopicRoute(const std::string& topic, std::string_view json);

}  // namespace tamri::mq
