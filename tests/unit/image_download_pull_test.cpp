// A pull given a stop token ends promptly when the stop is requested, even while the registry
// keeps it waiting, and leaves no file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <stop_token>

#include "clients/registry/client.h"
#include "support/test_support.h"

namespace tamri {
namespace {

namespace rc = registry_client;

// A registry that takes connections (the kernel's backlog) and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ImageDownloadPull, AStopTokenCutsOffAPullTheRegistryKeepsWaiting) {
  SilentServer registry;
  testing::TempDir dir;
  rc::RegistryAuth auth{registry.url(), "alice", "secret", false};
  // Without the probes (they would wait on the silent server as well).
  auto client = rc::MakeClient(auth, rc::NewGcrClient(), rc::NewHarborClient(auth));
  std::string path = dir.File("app.tar.0a1b2c3d.partial");
  std::stop_source stop;
  auto pull = std::async(std::launch::async, [&] {
    return client->PullAndSaveImage({"proj", "app", "v1", ""}, path, stop.get_token());
  });
  EXPECT_EQ(pull.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(pull.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  auto r = pull.get();
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Already stopped: the pull gives up at once.
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->PullAndSaveImage({"proj", "app", "v1", ""}, path, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tamri
