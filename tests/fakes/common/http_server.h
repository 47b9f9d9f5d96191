#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace tamri::fakes {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // decoded path without the query
  std::string query;   // raw query text
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string peer;  // "ip:port" of the client

  std::string Header(const std::string& name) const;
  // First value of a query parameter, decoded.
  std::string Query(const std::string& name) const;
  // Fields of an application/x-www-form-urlencoded body, decoded.
  std::map<std::string, std::string> Form() const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static HttpResponse Json(int status, std::string body);
  static HttpResponse Text(int status, std::string body);
};

// A small threaded HTTP/1.1 server on loopback for fakes and fixtures: keep-alive, Content-Length
// bodies, one thread per connection. Not for production use.
class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves HTTPS (TLS 1.2 and later) with the PEM certificate chain and key; call before Start.
  // Returns false when the files cannot be loaded.
  bool EnableTls(const std::string& cert_file, const std::string& key_file);
  // Listens on host:port (port 0 picks a free one). Returns false when binding fails.
  bool Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();

  int port() const { return port_; }
  std::string base_url() const;
  // Number of TCP connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd, std::string peer);

  Handler handler_;
  ssl_ctx_st* tls_ = nullptr;
  std::string host_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace tamri::fakes
