#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamri::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
};

// One TCP connection to 127.0.0.1 speaking HTTP/1.1 by hand, for tests of what a server does
// with heads and bodies sent in pieces, slowly, or not at all.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view data);
  // Reads one answer (its body by Content-Length) within the limit; none on time-out or when
  // the server closed the connection first.
  std::optional<RawResponse> Read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends `body_size` filler bytes after `head`, in pieces, until everything is sent or the
  // server answers (or closes); returns the answer, if any, and the body bytes sent.
  std::optional<RawResponse> SendUntilAnswered(
      std::string_view head, uint64_t body_size, uint64_t* sent = nullptr,
      std::chrono::milliseconds limit = std::chrono::seconds(60));
  // True when the server closes the connection within the limit (after any answers it sends).
  bool ClosedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::optional<RawResponse> Parse();
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace tamri::testing
