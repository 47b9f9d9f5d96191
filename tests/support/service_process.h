// The service binary as a child process against a test database, with a fake Jenkins and a fake
// broker as its peers, for tests that signal or kill it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/error.h"
#include "support/process.h"
#include "support/test_support.h"

namespace tamri::fakes {
class FakeJenkins;
}

namespace tamri::testing {

class FakeRocketMQ;

// Logs in at the binary listening on `port` with HTTP Basic credentials, retrying for up to 5 s
// while its listener opens (it opens just after the services are launched): the session token,
// or "" when no login succeeded.
std::string LogInWhenListening(int port, const std::string& user, const std::string& password);

// Runs build/tamri ("legacy" platform) on a free loopback port. The first start creates the
// administrator "admin" with kAdminPassword. The configuration file lives in dir().
class ServiceProcess {
 public:
  static constexpr const char* kAdminPassword = "first-admin-password";

  // `env`: extra environment of the process (an empty value unsets the variable).
  explicit ServiceProcess(const DBConfig& db, std::map<std::string, std::string> env = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the binary (again, once the previous one has ended) and waits until its API answers.
  bool Start();
  Process& process() { return *proc_; }
  const std::string& dir() const { return dir_.path(); }
  std::string base_url() const;

  // POST as the administrator (logging in on first use): the answer's JSON, or the transport
  // failure (for example when the process dies during the call).
  Result<nlohmann::json> Post(const std::string& path, const nlohmann::json& body,
                              std::chrono::seconds timeout = std::chrono::seconds(60));

  int port() const { return port_; }
  // The peers named in the configuration, for tests that stop and start them.
  fakes::FakeJenkins& jenkins() { return *jenkins_; }
  FakeRocketMQ& broker() { return *broker_; }
  // Appends whole TOML tables to the configuration file; they apply from the next Start.
  void AppendConfig(const std::string& text);
  // The administrator's session token, logging in on first use; "" when login fails.
  std::string Token();
  // Any method as the administrator, with a time limit in milliseconds: the answer's JSON, or
  // the transport failure.
  Result<nlohmann::json> Call(const std::string& method, const std::string& path,
                              const std::string& body = "",
                              const std::string& content_type = "application/json",
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  DBConfig db_;
  std::map<std::string, std::string> env_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<fakes::FakeJenkins> jenkins_;
  std::unique_ptr<FakeRocketMQ> broker_;
  std::unique_ptr<Process> proc_;
  std::string token_;
};

}  // namespace tamri::testing
