/*
 * Serves GET /token to callers with the right Basic log-in and hands back a signed JWT. The
 * constructor makes a key pair on disk and keeps the certificate in memory; Handle then judges
 * each request, and SignedToken reads the key file again for each token it signs, so the directory
 * must outlive the server's use. Handle appends to the request log under mu_, which requests()
 * also takes.
 */
#include "fakes/registry/fake_token_server.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/strings.h"
#include "support/yum_fixture.h"

namespace tamri::fakes {

FakeTokenServer::FakeTokenServer(std::string dir, std::string user, std::string password,
                                 std::string service, std::string issuer)
    : dir_(std::move(dir)),
      user_(std::move(user)),
      password_(std::move(password)),
      service_(std::move(service)),
      issuer_(std::move(issuer)),
      server_([this](const HttpRequest& r) { return Handle(r); }) {
  key_file_ = dir_ + "/token-signer.key";
  cert_file_ = dir_ + "/token-signer.crt";
  // -nodes leaves the key unencrypted, so SignedToken can load it without a passphrase. The
  // directory must already exist.
  testing::RunCommand(
      fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -keyout '{}' -out '{}' -days 2 "
                  "-subj /CN=tamri-token-signer",
                  key_file_, cert_file_));
  // Opening and parsing the certificate also reveals a failed openssl run, so construction throws
  // instead of leaving a server that cannot sign.
  FILE* f = std::fopen(cert_file_.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read " + cert_file_);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) throw std::runtime_error("bad certificate " + cert_file_);
  // A null pointer makes i2d_X509 allocate the buffer itself, which OPENSSL_free must then
  // release.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  cert_der_b64_ = Base64Encode(std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  X509_free(cert);
}

// mu_ and requests_ are declared after server_ and so destroyed before it; stopping here comes
// while Handle can still use them.
FakeTokenServer::~FakeTokenServer() { Stop(); }

bool FakeTokenServer::Start() { return server_.Start(); }
void FakeTokenServer::Stop() { server_.Stop(); }

// Returns a copy, so a test can walk it while further requests arrive.
std::vector<TokenRequest> FakeTokenServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string FakeTokenServer::SignedToken(const std::string& subject,
                                         const std::string& scope) const {
  nlohmann::json access = nlohmann::json::array();
  // "repository:<name>:<actions>"; the name may itself hold ":" only before a port, which
  // repository names do not have.
  for (const auto& s : SplitNonEmpty(scope, ' ')) {
    // "repository:base/os:pull,push" becomes type "repository", name "base/os" and actions
    // ["pull","push"]. An entry without exactly three parts is dropped, and the token is still
    // issued.
    auto parts = Split(s, ':');
    if (parts.size() != 3) continue;
    access.push_back({{"type", parts[0]}, {"name", parts[1]}, {"actions", Split(parts[2], ',')}});
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  nlohmann::json header = {{"typ", "JWT"}, {"alg", "RS256"}, {"x5c", {cert_der_b64_}}};
  // The 300 seconds must agree with expires_in in Handle; nbf lies 10 seconds back to tolerate a
  // verifier whose clock runs slightly behind.
  nlohmann::json claims = {{"iss", issuer_},
                           {"sub", subject},
                           {"aud", service_},
                           {"exp", now + 300},
                           {"nbf", now - 10},
                           {"iat", now},
                           {"jti", std::to_string(now)},
                           {"access", access}};
  std::string signing_input = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());
  FILE* f = std::fopen(key_file_.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read " + key_file_);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) throw std::runtime_error("bad key " + key_file_);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t sig_len = 0;
  std::string sig;
  // The first EVP_DigestSign call, with no output buffer, only reports the size needed. The second
  // writes the signature and sets its actual length.
  bool ok = EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &sig_len,
                           reinterpret_cast<const unsigned char*>(signing_input.data()),
                           signing_input.size()) == 1;
  if (ok) {
    sig.resize(sig_len);
    ok = EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                        reinterpret_cast<const unsigned char*>(signing_input.data()),
                        signing_input.size()) == 1;
    sig.resize(sig_len);
  }
  // Freed before the check so that the throw does not leak it.
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("signing failed");
  return signing_input + "." + Base64UrlEncode(sig);
}

HttpResponse FakeTokenServer::Handle(const HttpRequest& req) {
  TokenRequest record{"", req.Query("service"), req.Query("scope"), 0};
  std::string auth = req.Header("authorization");
  std::string user, password;
  if (auth.starts_with("Basic ")) {
    std::string decoded;
    if (Base64Decode(auth.substr(6), &decoded)) {
      // Splits at the first colon, so "admin:a:b" gives password "a:b". Without a colon the whole
      // text is the user and the password stays empty.
      size_t colon = decoded.find(':');
      user = decoded.substr(0, colon);
      if (colon != std::string::npos) password = decoded.substr(colon + 1);
    }
  }
  record.user = user;
  HttpResponse resp;
  if (req.method != "GET" || req.path != "/token") {
    resp = HttpResponse::Json(404, R"({"errors":[{"code":"NOT_FOUND","message":"not found"}]})");
  } else if (user != user_ || password != password_) {
    resp = HttpResponse::Json(
        401, R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})");
  } else if (record.service != service_) {
    resp = HttpResponse::Json(400, R"({"errors":[{"code":"DENIED","message":"unknown service"}]})");
  } else {
    nlohmann::json body = {{"token", SignedToken(user, record.scope)}, {"expires_in", 300}};
    resp = HttpResponse::Json(200, body.dump());
  }
  record.status = resp.status;
  // Rejected requests are logged too. The lock is taken only after signing, so parallel requests
  // do not wait for each other's signatures.
  std::lock_guard lock(mu_);
  requests_.push_back(record);
  return resp;
}

}  // namespace tamri::fakes
