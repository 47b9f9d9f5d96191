#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "clients/ci/build_trigger.h"
#include "clients/ci/jenkins_url.h"
#include "clients/httpclient/http_client.h"
#include "core/error.h"
#include "core/log.h"

namespace tamri::ci {

// Credentials of every request: Basic authentication with the API token when there is one,
// else with the password.
struct Auth {
  std::string Username;
  std::string Password;
  std::string APIToken;
};

// A CSRF crumb as the crumb issuer reports it.
struct Crumb {
  std::string Value;
  std::string HeaderName;
};

// Waits `d` unless `stop` is requested first; returns false when it was stopped.
using SleepFunc = std::function<bool(std::chrono::milliseconds d, std::stop_token stop)>;
bool SleepFor(std::chrono::milliseconds d, std::stop_token stop);

struct ClientOptions {
  // Every wait goes through this; tests install one that records and returns at once.
  SleepFunc sleep;
  // After a network error or a 5xx answer the client waits attempt × retry_backoff.
  std::chrono::milliseconds retry_backoff{500};
  // Wait after a 403 answer.
  std::chrono::milliseconds forbidden_wait{500};
  // Interval between queue-item polls while a run waits in the queue.
  std::chrono::milliseconds poll_interval{3000};
  // Whole-request limit of every call.
  std::chrono::milliseconds request_timeout{30000};
  // Told "Pending", "Running", "Failed" or "Error" while a triggered run waits in the queue.
  std::function<void(std::string_view)> status_notify;
};

// Client of the Jenkins remote API: CSRF crumb, API-token generation, credential check and
// parameterised job runs. One instance is shared by all dispatches.
class Client final : public BuildTrigger {
 public:
  // Checks the URL, fetches the crumb, turns the password into an API token when no token is
  // given, and verifies the credentials. Start-up resolves the password (configuration or
  // secret store) before.
  static Result<std::unique_ptr<Client>> NewClient(const std::string& url,
                                                   const std::string& username,
                                                   const std::string& password,
                                                   const std::string& api_token,
                                                   ClientOptions options = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the job with the parameters as form fields and waits until Jenkins takes the run out
  // of its queue. A stop request ends every wait and request promptly; pass a token that the
  // dispatch's owner requests on cancellation and on service stop.
  Result<BuildInfo> TriggerBuild(std::stop_token stop, const std::string& job_name,
                                 const std::map<std::string, std::string>& params) override;
  // Creates an API token named `name` for the configured user and returns its value.
  Result<std::string> GenerateToken(const std::string& name, std::stop_token stop = {});
  // The "jenkinsVersion" of the server's /api/json answer.
  Result<std::string> CheckVersion(std::stop_token stop = {});

  // Base URL without user information, for display.
  std::string base_url() const { return origin_ + base_path_; }

 private:
  struct Call {
    httpclient::Request http;
    // The crumb request itself: a 403 answer to it starts no further crumb fetch.
    bool is_crumb_fetch = false;
    std::shared_ptr<const Crumb> crumb_sent;
  };

  Client(ParsedURL base, Auth auth, ClientOptions options);

  Result<void> ensureCrumb(std::stop_token stop);
  // Drops `stale` (the crumb a refused request carried) and fetches a fresh crumb, unless another
  // caller already replaced it.
  Result<void> refreshCrumb(const std::shared_ptr<const Crumb>& stale, std::stop_token stop);
  // Fetches and publishes a crumb; crumb_mutex_ must be held.
  Result<void> fetchCrumbLocked(std::stop_token stop);
  Result<Call> newRequest(std::string_view method, std::string_view path, std::string body);
  Result<httpclient::Response> doRequestWithRetry(Call& call, std::stop_token stop);
  Result<nlohmann::json> getJSON(std::string_view path, std::stop_token stop,
                                 bool is_crumb_fetch = false);
  Result<BuildInfo> waitForBuildStart(std::stop_token stop, int64_t queue_id);

  bool Sleep(std::chrono::milliseconds d, std::stop_token stop) const;
  void Notify(std::string_view state) const;

  std::string origin_;
  std::string base_path_;
  Auth auth_;
  ClientOptions options_;
  Log log_;
  std::unique_ptr<httpclient::Client> http_;
  // Guards fetching and storing the crumb. Readers load the pointer without the lock; a stored
  // Crumb is never changed, only replaced.
  std::mutex crumb_mutex_;
  std::atomic<std::shared_ptr<const Crumb>> crumb_;
};

// Creates the process-wide client once; every call returns the error of that one construction
// (none on success).
Result<void> InitGlobalClient(const std::string& url, const std::string& username,
                              const std::string& password, const std::string& api_token);
// The process-wide client, or nullptr when construction failed or has not run.
Client* GlobalClient();

}  // namespace tamri::ci
