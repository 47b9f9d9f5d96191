#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "clients/ci/build_trigger.h"
#include "clients/httpclient/http_client.h"
#include "core/service.h"
#include "core/config.h"
#include "http/server.h"
#include "support/test_support.h"

namespace tamri::registry_client {
class ClientFactory;
}

namespace tamri::testing {

struct ApiResult {
  long status = 0;
  nlohmann::json body;  // parsed JSON, or null
  std::string raw;
  httpclient::Response resp;
  int code() const { return body.is_object() && body.contains("code") ? body["code"].get<int>() : 999; }
  std::string error() const {
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
  }
  // Value of the token cookie set by the answer, if any.
  std::optional<std::string> SetToken() const;
};

// The service in-process on a fresh test database: database store, every service of the
// start-up list initialised (not launched), the HTTP server on a free loopback port, and an
// administrator account ("admin" / "admin-password-1") bound to the super-administrator role.
class ApiHarness {
 public:
  struct Options {
    std::vector<std::string> trusted_proxies;
    // Extra set-up (configuration, another secret store) run after the database is open and
    // before the services are created and initialised.
    std::function<void()> before_start;
    // The CI job trigger the services get (none: task dispatch fails as without a CI client).
    ci::BuildTrigger* ci = nullptr;
    // The registry clients the services make; none: the real factory (NewClient with its
    // probes), which reaches whatever registry the current registry row names.
    std::shared_ptr<registry_client::ClientFactory> registry_clients;
  };
  ApiHarness();
  explicit ApiHarness(Options options);
  ~ApiHarness();

  ApiResult Call(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& token = "", const httpclient::Headers& headers = {});
  ApiResult Get(const std::string& path, const std::string& token) { return Call("GET", path, "", token); }
  ApiResult Post(const std::string& path, const nlohmann::json& body, const std::string& token) {
    return Call("POST", path, body.dump(), token);
  }
  // Logs in with HTTP Basic; returns the session token (empty on failure).
  std::string Login(const std::string& user, const std::string& password);
  // Creates an account bound to the roles; returns its UUID.
  std::string CreateUser(const std::string& username, const std::string& password,
                         const std::vector<std::string>& roles, bool is_admin = false);
  // Creates a role with the permission value; returns its UUID.
  std::string CreateRole(const std::string& name, uint64_t perm);

  const TestDatabase& db() const { return *db_; }
  std::string base_url() const { return base_; }
  std::string admin_token;
  std::string admin_uuid;

 private:
  std::unique_ptr<TestDatabase> db_;
  // The download cache directory (TAMRI_CACHE_DIR) when the environment names none.
  std::unique_ptr<TempDir> cache_dir_;
  // Initialised, never launched; stopped (ending background work such as dispatch) before the
  // database closes.
  std::vector<std::shared_ptr<Service>> services_;
  httpclient::Client client_;
  std::string base_;
};

}  // namespace tamri::testing
