#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/common/http_server.h"

namespace tamri::fakes {

// One request as the fake Harbor saw it.
struct HarborCall {
  std::string method;
  std::string raw_path;  // as sent, escapes kept, without the query
  std::string authorization;
  std::string content_type;
  std::string body;
  int status = 0;  // the answer's status (0 when the request was stalled until release)
};

struct FakeHarborOptions {
  std::string user = "admin";
  std::string password = "Harbor12345";
  // Registry base URL (https://host:port) that GET and HEAD under /v2/ are forwarded to, as
  // Harbor fronts its registry; empty: /v2/ is answered here (200 with the Basic log-in).
  std::string upstream;
  // PEM certificate chain and key: serve HTTPS, as the registry client expects of a registry.
  std::string tls_cert;
  std::string tls_key;
};

// A fake Harbor speaking the REST API v2.0 calls the registry client makes: artifact lookup and
// deletion, tag listing, creation and deletion (Basic authentication, Harbor's status codes and
// error bodies), "/" for the connectivity probe and /v2/ for the log-in probe. Artifacts and
// tags live in memory, seeded by the test. Failures are scriptable; every request is recorded.
class FakeHarbor {
 public:
  explicit FakeHarbor(FakeHarborOptions options = {});
  ~FakeHarbor();

  bool Start();
  void Stop();
  std::string url() const { return server_.base_url(); }

  void AddArtifact(const std::string& project, const std::string& repo, const std::string& digest,
                   const std::vector<std::string>& tags = {});
  bool HasArtifact(const std::string& project, const std::string& repo,
                   const std::string& digest) const;
  std::vector<std::string> Tags(const std::string& project, const std::string& repo,
                                const std::string& digest) const;

  // The next `count` requests whose method matches (any when empty) and whose raw path contains
  // `path_part` are answered with `status`; status 0 stalls them (no answer) until
  // ReleaseStalls or Stop.
  void FailNext(const std::string& method, const std::string& path_part, int status, int count = 1);
  void ReleaseStalls();
  // Status of HEAD / and GET / (the connectivity probe); 200 by default.
  void SetRootStatus(int head_status, int get_status);

  std::vector<HarborCall> calls() const;
  void ClearCalls();

 private:
  struct Script {
    std::string method, path_part;
    int status;
    int count;
  };
  using Key = std::tuple<std::string, std::string, std::string>;

  HttpResponse Handle(const HttpRequest& req);
  HttpResponse Api(const HttpRequest& req, const std::vector<std::string>& segments);
  HttpResponse Proxy(const HttpRequest& req);
  bool Authorized(const HttpRequest& req) const;

  FakeHarborOptions options_;
  HttpServer server_;
  mutable std::mutex mu_;
  std::condition_variable stall_cv_;
  bool released_ = false;
  std::map<Key, std::vector<std::string>> artifacts_;
  std::vector<Script> scripts_;
  std::vector<HarborCall> calls_;
  int root_head_status_ = 200;
  int root_get_status_ = 200;
};

}  // namespace tamri::fakes
