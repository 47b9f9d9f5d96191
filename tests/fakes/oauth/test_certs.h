#pragma once

#include <string>

namespace tamri::fakes {

// PEM files of a throwaway certificate authority and a server certificate it signed, valid for
// 127.0.0.1 and localhost.
struct TestCertificates {
  std::string ca_file;    // the authority, to trust (SSL_CERT_FILE)
  std::string cert_file;  // the server certificate
  std::string key_file;   // the server's private key
};

// Writes the three files under `dir`. False with `error` filled when OpenSSL refuses.
bool MakeTestCertificates(const std::string& dir, TestCertificates* out, std::string* error);

}  // namespace tamri::fakes
