#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "clients/mq/connection.h"
#include "core/error.h"

namespace tamri::fakes {

struct MqProducerOptions {
  std::string name_servers;  // "host:port", several separated by ";"
  std::string access_key;    // ACL signature when set
  std::string secret_key;
  std::string group = "ci_standin_producer";
  std::chrono::milliseconds timeout{5000};
};

struct MqSendResult {
  std::string msg_id;
  int queue_id = 0;
  int64_t queue_offset = 0;
};

// A minimal RocketMQ producer over the remoting protocol: topic route from a name server, then a
// synchronous SEND_MESSAGE_V2 to the master broker of the chosen queue. Messages with the same
// sharding key go to the same queue, so an orderly consumer sees them in sending order.
class MqProducer {
 public:
  explicit MqProducer(MqProducerOptions options);
  ~MqProducer();
  MqProducer(const MqProducer&) = delete;
  MqProducer& operator=(const MqProducer&) = delete;

  Result<MqSendResult> Send(const std::string& topic, const std::string& body,
                            const std::string& sharding_key, const std::string& keys = "");

 private:
  struct Route {
    std::vector<std::pair<std::string, int>> queues;  // broker address, queue id
  };
  Result<Route> RouteOf(const std::string& topic);
  Result<std::shared_ptr<mq::Connection>> ConnectionTo(const std::string& addr);
  Result<mq::RemotingCommand> Invoke(const std::string& addr, mq::RemotingCommand req);

  MqProducerOptions options_;
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::shared_ptr<mq::Connection>> conns_;
};

}  // namespace tamri::fakes
