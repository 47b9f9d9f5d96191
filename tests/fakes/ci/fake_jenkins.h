#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/common/http_server.h"

namespace tamri::fakes {

// One request as the fake Jenkins saw it.
struct JenkinsCall {
  std::string method;
  std::string raw_path;  // as sent, escapes kept, prefix included
  std::string path;      // decoded, prefix included
  std::string user;      // Basic credentials, empty when absent
  std::string secret;
  std::string crumb;  // the Jenkins-Crumb header
  std::string cookie;
  std::string content_type;
  std::map<std::string, std::string> form;
  int status = 0;  // the answer's status
};

// One buildWithParameters call that queued a run.
struct JenkinsBuild {
  std::string job;
  std::map<std::string, std::string> params;
  int64_t queue_id = 0;
};

// What happens to a queued run when it is polled.
enum class QueueMode {
  kStart,   // starts once it has been polled `start_after_polls` times
  kWait,    // stays in the queue
  kCancel,  // is cancelled in the queue
};

struct FakeJenkinsOptions {
  std::string user = "admin";
  std::string password = "admin-password";
  // Mount point such as "/ci"; empty serves from the root.
  std::string prefix;
  std::string version = "2.452.3";
  QueueMode queue_mode = QueueMode::kStart;
  // Polls that still see a new run waiting before it starts (kStart).
  int start_after_polls = 0;
};

// A fake Jenkins speaking the remote-access API: crumb issuer with session cookies, Basic
// authentication with the password or an API token, API-token generation, /api/json,
// buildWithParameters and queue items.
class FakeJenkins {
 public:
  explicit FakeJenkins(FakeJenkinsOptions options = {});
  ~FakeJenkins();

  bool Start(int port = 0);
  void Stop();
  int port() const { return server_.port(); }
  // http://127.0.0.1:PORT plus the prefix.
  std::string url() const;
  int connections() const { return server_.connections(); }

  std::vector<JenkinsCall> calls() const;
  std::vector<JenkinsBuild> builds() const;
  // API tokens generated so far.
  std::vector<std::string> tokens() const;
  void ClearCalls();

  // The next `count` requests whose path below the prefix equals `path` (any path when empty)
  // are answered with `status` before anything else is checked.
  void FailNext(int status, int count, std::string path = "");
  // Token generation answers with an empty token value.
  void SetEmptyTokenValue(bool empty);
  // Invalidates every issued crumb, as a Jenkins restart or session expiry would.
  void RotateCrumbs();
  void SetQueueMode(QueueMode mode, int start_after_polls = 0);
  void CancelQueueItem(int64_t id);
  void StartQueueItem(int64_t id);
  // Answers buildWithParameters with this Location instead of the queue item's URL.
  void SetLocationOverride(std::string location);
  // Called when a queued run starts (leaves the queue with a build number). It runs under the
  // fake's lock, so it must only hand the run over and not call back into the fake.
  void SetOnRunStarted(std::function<void(const JenkinsBuild&)> on_started);

 private:
  struct QueueItem {
    std::string job;
    QueueMode mode = QueueMode::kStart;
    int polls_left = 0;
    bool cancelled = false;
    int64_t number = 0;  // non-zero once started
  };
  struct Failure {
    int status;
    int count;
    std::string path;
  };

  HttpResponse Handle(const HttpRequest& req);
  HttpResponse Route(const HttpRequest& req, const std::string& raw, JenkinsCall& call);
  std::string SessionOf(const HttpRequest& req) const;
  // Gives the queue item its build number and reports the start. Requires mu_.
  void StartLocked(int64_t id, QueueItem& item);
  std::string NewSession();
  std::string Origin(const HttpRequest& req) const;

  FakeJenkinsOptions options_;
  HttpServer server_;
  mutable std::mutex mu_;
  std::vector<JenkinsCall> calls_;
  std::vector<JenkinsBuild> builds_;
  std::vector<Failure> failures_;
  std::set<std::string> tokens_;
  std::vector<std::string> token_order_;
  std::map<std::string, std::string> session_crumbs_;  // session id -> crumb
  std::map<int64_t, QueueItem> queue_;
  std::map<std::string, int64_t> next_number_;  // per job
  int64_t next_queue_id_ = 1;
  int crumb_generation_ = 0;
  bool empty_token_ = false;
  std::string location_override_;
  std::string cookie_name_;
  std::function<void(const JenkinsBuild&)> on_started_;
};

}  // namespace tamri::fakes
