// The calls a consumer makes to the name servers and brokers over the remoting protocol, on
// pooled connections (one per address), signed when an access key is set.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "clients/mq/connection.h"
#include "clients/mq/remoting.h"
#include "clients/mq/route.h"
#include "core/error.h"

namespace tamri::mq {

struct BrokerSettings {
  std::vector<std::string> name_servers;
  std::string group;
  std::string client_id;
  // Both set: every request is signed (ACL).
  std::string access_key;
  std::string secret_key;
  std::chrono::milliseconds request_timeout{3000};
};

// "code <n> <remark>" of an answer that reports a failure.
std::string ResponseError(const RemotingCommand& r);

// The local address used to reach `addr` ("127.0.0.1" when it cannot be found), for the
// client id.
std::string LocalIp(const std::string& addr);

class BrokerClient {
 public:
  // `on_request` answers the requests the servers send to this client (it runs on a
  // connection's reader thread).
  BrokerClient(BrokerSettings settings, Connection::RequestHandler on_request);
  ~BrokerClient();
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  // The connection to `addr`, opened on first use and again after it died.
  Result<std::shared_ptr<Connection>> GetConnection(const std::string& addr);
  Result<RemotingCommand> InvokeBroker(const std::string& addr, RemotingCommand req);
  // Asks the name servers in turn, starting with the last one that answered.
  Result<RemotingCommand> InvokeNameServer(RemotingCommand req);

  // The answers of these calls are returned as they come (the caller tells failures apart).
  Result<RemotingCommand> GetRouteInfo(const std::string& topic);
  Result<RemotingCommand> SendHeartbeat(const std::string& addr, std::string body);
  Result<RemotingCommand> GetConsumerList(const std::string& addr);
  Result<RemotingCommand> UpdateOffset(const std::string& addr, const MessageQueue& mq,
                                       int64_t offset);
  void UnregisterClient(const std::string& addr);

  // Where a queue's consumption starts: the group's stored offset, or for a new group the
  // queue's end (the messages already in it are skipped).
  Result<int64_t> QueryStartOffset(const std::string& addr, const MessageQueue& mq);
  // The queues the broker locked for this client.
  Result<std::set<MessageQueue>> LockBatch(const std::string& addr,
                                           const std::vector<MessageQueue>& mqs);
  void UnlockBatch(const std::string& addr, const std::vector<MessageQueue>& mqs);

  // Sends a pull with broker long polling (the broker holds it up to `suspend`); `cb` gets the
  // answer on the connection's reader thread. Fails at once when there is no connection.
  Result<void> PullAsync(const std::string& addr, const MessageQueue& mq, int64_t offset,
                         int64_t commit_offset, int max_messages, std::chrono::milliseconds suspend,
                         Connection::ResponseCallback cb);

  // Closes every connection (pending requests fail) and waits for their readers.
  void CloseAll();

 private:
  void Sign(RemotingCommand& req) const;
  // The body of the lock and unlock calls: group, client and the queues.
  std::string QueueSetBody(const std::vector<MessageQueue>& mqs) const;

  BrokerSettings settings_;
  Connection::RequestHandler on_request_;
  std::mutex conn_mu_;
  std::map<std::string, std::shared_ptr<Connection>> conns_;
  size_t ns_index_ = 0;
};

}  // namespace tamri::mq
