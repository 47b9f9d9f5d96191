#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "fakes/common/http_server.h"

namespace tamri::fakes {

// One token request as the token server saw it.
struct TokenRequest {
  std::string user;  // Basic credentials' user name, empty when none were sent
  std::string service;
  std::string scope;
  int status = 0;
};

// A registry token server (the Docker token authentication protocol): GET /token with Basic
// credentials answers {"token": JWT} granting the requested repository scopes. The JWT is signed
// with RS256 by a key made at start-up, whose self-signed certificate travels in the "x5c"
// header; a registry configured with that certificate as its root bundle accepts it.
class FakeTokenServer {
 public:
  // `dir` receives the signing key and certificate.
  FakeTokenServer(std::string dir, std::string user, std::string password,
                  std::string service = "tamri-test-registry",
                  std::string issuer = "tamri-test-issuer");
  ~FakeTokenServer();

  bool Start();
  void Stop();
  std::string realm() const { return server_.base_url() + "/token"; }
  const std::string& service() const { return service_; }
  const std::string& issuer() const { return issuer_; }
  const std::string& cert_file() const { return cert_file_; }
  std::vector<TokenRequest> requests() const;

 private:
  HttpResponse Handle(const HttpRequest& req);
  std::string SignedToken(const std::string& subject, const std::string& scope) const;

  std::string dir_, user_, password_, service_, issuer_;
  std::string key_file_, cert_file_, cert_der_b64_;
  HttpServer server_;
  mutable std::mutex mu_;
  std::vector<TokenRequest> requests_;
};

}  // namespace tamri::fakes
