/*
 * Brings the API service up inside the test process: it opens a test database, installs a platform
 * on top of it, initialises the services, starts the HTTP server on loopback and logs an
 * administrator in. Later steps rely on earlier ones, and the constructor throws when a checked
 * step fails. Configuration, platform and server are process-wide, so two harnesses must not
 * overlap. Requests, the login included, go over real HTTP through Call, while accounts and roles
 * are created by calling the services directly.
 */
#include "support/api_harness.h"

#include <gtest/gtest.h>

#include "app/routes.h"
#include "app/services.h"
#include "clients/registry/client.h"
#include "core/strings.h"
#include "db/db.h"
#include "platform/database_platform.h"
#include "platform/platform.h"
#include "services/role/role_service.h"
#include "services/user/user_service.h"

namespace tamri::testing {

std::optional<std::string> ApiResult::SetToken() const {
  for (const auto& [k, v] : resp.headers) {
    if (ToLower(k) != "set-cookie" || !v.starts_with("token=")) continue;
    // Skips the 6 characters of "token=": for "token=ab%3D; Path=/" the semicolon is at 11, so 5
    // characters, "ab%3D", are taken. Without a semicolon the huge count is cut at the end of the
    // string.
    std::string value = v.substr(6, v.find(';') - 6);
    std::string decoded;
    Unescape(value, &decoded, true);
    return decoded;
  }
  return std::nullopt;
}

ApiHarness::ApiHarness() : ApiHarness(Options{}) {}

ApiHarness::ApiHarness(Options options) {
  db_ = std::make_unique<TestDatabase>();
  Config& cfg = GetConfig();
  cfg.Http = HttpConfig{};
  cfg.Platform = PlatformConfig{"legacy"};
  cfg.DB = db_->config();
  if (!db::PGSQLInit(db_->config())) throw std::runtime_error("database open failed");
  SetPlatformForTesting(std::make_unique<DatabasePlatform>(PlatformConfig{"legacy"}));
  // An empty variable counts as unset. cache_dir_ exists only when the variable was set here, and
  // the destructor uses that to decide whether to unset it.
  if (const char* dir = std::getenv("TAMRI_CACHE_DIR"); dir == nullptr || *dir == '\0') {
    cache_dir_ = std::make_unique<TempDir>();
    setenv("TAMRI_CACHE_DIR", cache_dir_->path().c_str(), 1);
  }
  if (options.before_start) options.before_start();
  auto registry_clients =
      options.registry_clients ? options.registry_clients : registry_client::NewClientFactory();
  services_ = NewServices(ServiceDeps{
      .secrets = GetPlatform(), .ci = options.ci, .registry_clients = registry_clients});
  for (const auto& svc : services_) {
    auto r = svc->Init();
    if (!r) throw std::runtime_error(svc->Name() + ": " + r.error().message());
  }
  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = FreePort();
  opts.access_log = false;
  opts.workers = 8;
  opts.trusted = http::TrustedProxies(options.trusted_proxies);
  auto router = BuildRouter();
  if (!router) throw std::runtime_error("routes: " + router.error().message());
  auto started = http::StartServer(opts, *router, false);
  if (!started) throw std::runtime_error("server: " + started.error().message());
  base_ = "http://127.0.0.1:" + std::to_string(opts.port);
  // The first account cannot come through the API, as there is no session to create it with. The
  // login after it needs the server running.
  admin_uuid = CreateUser("admin", "admin-password-1", {role::kSuperAdminUUID}, true);
  admin_token = Login("admin", "admin-password-1");
}

// Takes things down in reverse: no new requests, then no background work, then the connection
// pool, and only then the database they used.
ApiHarness::~ApiHarness() {
  http::StopServer();
  for (const auto& svc : services_) (void)svc->Stop();
  (void)db::PGSQLClose();
  db_.reset();
  if (cache_dir_) unsetenv("TAMRI_CACHE_DIR");
}

ApiResult ApiHarness::Call(const std::string& method, const std::string& path,
                           const std::string& body, const std::string& token,
                           const httpclient::Headers& headers) {
  httpclient::Request req;
  req.method = method;
  req.url = base_ + path;
  req.body = body;
  req.headers = headers;
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Cookie", "token=" + token);
  req.timeout = std::chrono::seconds(60);
  ApiResult out;
  auto r = client_.Do(req);
  if (!r) throw std::runtime_error(r.error().message());
  out.resp = *r;
  out.status = r->status;
  out.raw = r->body;
  // Parsing without exceptions yields a discarded value for a non-JSON answer. It is turned into
  // null, for which code() gives 999 and error() an empty string.
  out.body = nlohmann::json::parse(r->body, nullptr, false);
  if (out.body.is_discarded()) out.body = nullptr;
  return out;
}

std::string ApiHarness::Login(const std::string& user, const std::string& password) {
  auto r = Call("POST", "/api/v1/auth/login", "", "",
                {{"Authorization", "Basic " + Base64Encode(user + ":" + password)}});
  if (r.code() != 0) return "";
  return r.body["data"]["token"].get<std::string>();
}

std::string ApiHarness::CreateUser(const std::string& username, const std::string& password,
                                   const std::vector<std::string>& roles, bool is_admin) {
  user::User u;
  u.Username = username;
  u.Name = username;
  u.Password = password;
  u.Email = username + "@example.com";
  u.Roles = roles;
  u.IsAdmin = is_admin;
  if (auto r = user::CreateUser(u); !r) throw std::runtime_error(r.error().message());
  return user::GetUserByName(username)->UUID;
}

std::string ApiHarness::CreateRole(const std::string& name, uint64_t perm) {
  if (auto r = role::CreateRole(role::Role{"", name, "", perm, "", ""}); !r)
    throw std::runtime_error(r.error().message());
  // Creating a role does not hand back its UUID here, so it is looked up by name.
  auto page = role::GetAllRoles(0, 0);
  for (const auto& r : page->items)
    if (r.Name == name) return r.UUID;
  return "";
}

}  // namespace tamri::testing
