// Task completion under load: N tasks finish at once through the fake broker, each with A
// architecture images in a real registry and F files of S bytes per image.
//   pipeline_bench [tasks=200] [archs=2] [files=5] [file_kib=256]
// Needs the test PostgreSQL (TAMRI_TEST_PGHOST, TAMRI_TEST_PGPORT, TAMRI_TEST_PGUSER; see
// scripts/pg.sh) and docker-registry. The broker and the publisher run in a forked child, so the
// memory figure is the service side's alone: the database store, the consumer with the broker
// settings of the service, the task service and the completion with its registry reads.
// Every final status message is sent first (they park), then every data message, task after
// task. The webhook manager delivers each task's event to a receiver in this process (a
// webhook row pointing at it, enabled, subscribed to the task events). Reported:
//   last file -> final status: from the moment the service decoded a task's last data message to
//     the task's end_time (p50/p99/max);
//   status -> event queued: from end_time to the webhook event reaching the event queue;
//   status -> first webhook byte: from end_time to the first byte of the task's delivery
//     arriving at the receiver;
//   messages per second: all messages over the time from the first publish to the last status;
//   peak resident memory above idle (idle: launched and subscribed, before the first publish).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clients/ci/build_trigger.h"
#include "clients/mq/consumer.h"
#include "clients/mq/mq.h"
#include "clients/registry/client.h"
#include "core/config.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/util.h"
#include "db/db.h"
#include "fakes/mq/fake_rocketmq.h"
#include "services/build/build_store.h"
#include "services/registry/registry_service.h"
#include "services/task/task_pipeline.h"
#include "services/task/task_service.h"
#include "services/webhook/webhook_service.h"
#include "support/api_harness.h"
#include "support/registry_fixture.h"

using namespace std::chrono_literals;
using nlohmann::json;
using SysClock = std::chrono::system_clock;

namespace {

struct Args {
  int tasks = 200;
  int archs = 2;
  int files = 5;
  int file_kib = 256;
};

long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) std::exit(3);
    off += static_cast<size_t>(n);
  }
}

std::string ReadLine(int fd) {
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return out;
    out += c;
  }
  return out;
}

// The child: the broker, and on "go" the publication of the plan the parent sent (one line per
// task: task id, manifest digest, image digests).
[[noreturn]] void BrokerChild(int in, int out, const Args& a) {
  tamri::SetLogWriterForTesting([](std::string_view) {}, tamri::LogLevel::Error);
  tamri::testing::FakeRocketMQ broker;
  if (!broker.Start()) std::_Exit(2);
  broker.CreateTopic("status", 4);
  broker.CreateTopic("data", 4);
  WriteAll(out, broker.nameserver_addr() + "\n");
  std::vector<std::vector<std::string>> plan;
  for (std::string line; (line = ReadLine(in)) != "go";) {
    if (line.empty()) std::_Exit(0);
    std::istringstream s(line);
    std::vector<std::string> words;
    for (std::string w; s >> w;) words.push_back(w);
    plan.push_back(words);
  }
  std::mt19937_64 rng(7);
  std::string raw(static_cast<size_t>(a.file_kib) * 1024, '\0');
  const char* arch_names[] = {"amd64", "arm64"};
  for (size_t t = 0; t < plan.size(); ++t) {
    const auto& p = plan[t];
    json details = json::array();
    std::string types;
    for (int f = 1; f <= a.files; ++f) types += (f > 1 ? "," : "") + std::to_string(f);
    for (int i = 0; i < a.archs; ++i)
      details.push_back({{"arch", arch_names[i % 2]}, {"sha256", p[2 + i]}, {"files", types}});
    json body = {{"task_id", p[0]},
                 {"status", 3},
                 {"message", ""},
                 {"data", {{"manifest_sha256", p[1]}, {"details", details}}},
                 {"sign_success", "true"}};
    broker.Publish("status", static_cast<int>(t % 4), body.dump());
  }
  for (size_t t = 0; t < plan.size(); ++t) {
    const auto& p = plan[t];
    for (int i = 0; i < a.archs; ++i) {
      for (int f = 1; f <= a.files; ++f) {
        for (auto& c : raw) c = static_cast<char>(rng());
        json body = {{"task_id", p[0]},
                     {"arch", arch_names[i % 2]},
                     {"data_b64", tamri::Base64Encode(raw)},
                     {"data_type", f},
                     {"sha256", p[2 + i]}};
        broker.Publish("data", static_cast<int>(t % 4), body.dump());
      }
    }
  }
  WriteAll(out, "published\n");
  ReadLine(in);  // the parent closes the pipe when done
  broker.Stop();
  std::_Exit(0);
}

// The webhook receiver: a loopback HTTP/1.1 listener answering every request with 200 that notes,
// per task, when the first byte of its first delivery arrived (before the request is read
// further, so parsing costs nothing to the figure). One thread per connection: the webhook
// manager keeps at most one kept-alive connection per worker.
class Receiver {
 public:
  ~Receiver() { Stop(); }

  bool Start() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return false;
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }

  void Stop() {
    if (stopped_.exchange(true)) return;
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    for (int fd : fds_) close(fd);
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  int port() const { return port_; }
  std::map<std::string, SysClock::time_point> FirstBytes() const {
    std::lock_guard lock(mu_);
    return first_byte_;
  }
  size_t deliveries() const {
    std::lock_guard lock(mu_);
    return deliveries_;
  }

 private:
  void Accept() {
    while (true) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopped_ || errno != EINTR) return;
        continue;
      }
      std::lock_guard lock(mu_);
      if (stopped_) {
        close(fd);
        return;
      }
      fds_.push_back(fd);
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string buf;
    char chunk[16384];
    auto more = [&] {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    while (true) {
      if (buf.empty() && !more()) return;
      auto first = SysClock::now();
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!more()) return;
      size_t length = 0;
      std::istringstream head(buf.substr(0, head_end));
      for (std::string line; std::getline(head, line);)
        if (strncasecmp(line.c_str(), "content-length:", 15) == 0)
          length = std::strtoul(line.c_str() + 15, nullptr, 10);
      while (buf.size() < head_end + 4 + length)
        if (!more()) return;
      json body = json::parse(buf.substr(head_end + 4, length), nullptr, false);
      buf.erase(0, head_end + 4 + length);
      {
        std::lock_guard lock(mu_);
        ++deliveries_;
        if (body.is_object() && body.contains("taskID") && body["taskID"].is_string())
          first_byte_.emplace(body["taskID"].get<std::string>(), first);
      }
      static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (send(fd, ok.data(), ok.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ok.size())) return;
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> connections_;
  std::map<std::string, SysClock::time_point> first_byte_;
  size_t deliveries_ = 0;
};

class InstantTrigger : public tamri::ci::BuildTrigger {
 public:
  tamri::Result<tamri::ci::BuildInfo> TriggerBuild(
      std::stop_token, const std::string&, const std::map<std::string, std::string>&) override {
    return tamri::ci::BuildInfo{1, 1, "", "", true};
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (argc > 1) a.tasks = std::atoi(argv[1]);
  if (argc > 2) a.archs = std::clamp(std::atoi(argv[2]), 1, 2);
  if (argc > 3) a.files = std::clamp(std::atoi(argv[3]), 1, 5);
  if (argc > 4) a.file_kib = std::atoi(argv[4]);
  if (!tamri::testing::HavePostgres()) {
    std::fprintf(stderr, "pipeline_bench: set TAMRI_TEST_PGHOST/PGPORT/PGUSER (scripts/pg.sh)\n");
    return 2;
  }

  // Fork before any thread exists.
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(to_child[1]);
    close(from_child[0]);
    BrokerChild(to_child[0], from_child[1], a);
  }
  close(to_child[0]);
  close(from_child[1]);
  std::string nameserver = ReadLine(from_child[0]);

  // The decode of each task's data messages, from the service's debug lines.
  std::mutex mu;
  std::map<std::string, SysClock::time_point> last_file;
  std::map<std::string, SysClock::time_point> queued;
  const std::string marker = "成功解析数据消息，任务ID:";
  tamri::SetLogWriterForTesting(
      [&](std::string_view line) {
        auto pos = line.find(marker);
        if (pos == std::string_view::npos) {
          if (line.find("level=ERROR") != std::string_view::npos)
            std::fwrite(line.data(), 1, line.size(), stderr);
          return;
        }
        auto now = SysClock::now();
        std::string id(line.substr(pos + marker.size(), 36));
        std::lock_guard lock(mu);
        last_file[id] = std::max(last_file[id], now);
      },
      tamri::LogLevel::Debug);

  InstantTrigger trigger;
  tamri::testing::RegistryFixture registry;
  tamri::testing::ApiHarness::Options hopts;
  hopts.ci = &trigger;
  hopts.before_start = [&] {
    tamri::Config& cfg = tamri::GetConfig();
    cfg.Http->Type = "legacy";
    cfg.MQ = tamri::MQConfig{nameserver, "status", "data", "", "", "pipeline-bench"};
    cfg.Jenkins = tamri::JenkinsConfig{};
  };
  tamri::testing::ApiHarness h(hopts);
  Receiver receiver;
  if (!receiver.Start()) {
    std::fprintf(stderr, "webhook receiver failed\n");
    return 1;
  }
  auto hook = tamri::webhook::CreateWebhook(
      {"bench", "http://127.0.0.1:" + std::to_string(receiver.port()) + "/hook", "", "bench-token",
       true, std::nullopt});
  if (!hook) {
    std::fprintf(stderr, "webhook row failed: %s\n", hook.error().message().c_str());
    return 1;
  }
  tamri::webhook::GetWebhookManager().StartWorkers();
  if (!tamri::registry::CreateRegistry(
          {0, registry.url(), registry.user(), registry.password(), "release", "", true})) {
    std::fprintf(stderr, "registry row failed\n");
    return 1;
  }

  // One build; per task its images and index in the registry and its task row.
  tamri::build::BuildDAO b;
  b.CreatorUUID = h.admin_uuid;
  b.BuildType = tamri::build::kBuildTypeApp;
  b.BuildName = "bench-app";
  b.Architectures = {"x86_64", "aarch64"};
  b.ImageProject = "release";
  b.ImageRepo = "bench-app";
  b.ImageTag = "1.0";
  b.SyncLatest = true;
  b.BuildContent = "FROM base\n";
  if (!tamri::build::StoreCreateBuild(*tamri::db::DB(), b)) return 1;
  std::fprintf(stderr, "pushing %d x %d images...\n", a.tasks, a.archs);
  std::string plan;
  std::vector<std::string> task_ids;
  for (int t = 0; t < a.tasks; ++t) {
    std::vector<tamri::testing::TestImage> images;
    const char* arch_names[] = {"amd64", "arm64"};
    for (int i = 0; i < a.archs; ++i) {
      images.push_back(tamri::testing::TestImage::Make(false, 2, 256, arch_names[i]));
      images.back().Push(registry, "release/bench-app");
    }
    std::vector<std::pair<const tamri::testing::TestImage*, std::string>> entries;
    for (int i = 0; i < a.archs; ++i) entries.push_back({&images[i], arch_names[i]});
    auto idx = tamri::testing::TestIndex::Make(false, entries);
    registry.PushManifest("release/bench-app", idx.digest, idx.media_type, idx.body);
    std::string id = tamri::GenerateUUID();
    task_ids.push_back(id);
    h.db().Query(
        "INSERT INTO task (created_at, updated_at, uuid, task_status, trigger_id, build_id, "
        "start_time) VALUES (now(), now(), '" +
        id + "', 2, '" + h.admin_uuid + "', " + std::to_string(b.ID) + ", now())");
    plan += id + " " + idx.digest.substr(7);
    for (const auto& img : images) plan += " " + img.digest.substr(7);
    plan += "\n";
  }
  WriteAll(to_child[1], plan);

  auto consumer = tamri::mq::PushConsumer::Create(
      tamri::mq::ServiceConsumerOptions(*tamri::GetConfig().MQ, "pipeline-bench"));
  if (!consumer || !(*consumer)->Start()) return 1;
  tamri::task::TaskServiceDeps deps;
  deps.messages = consumer->get();
  deps.registry_clients = tamri::registry_client::NewClientFactory();
  deps.push_event = [&](tamri::task::WebhookEvent e) {
    auto now = SysClock::now();
    {
      std::lock_guard lock(mu);
      queued[e.ID] = now;
    }
    tamri::webhook::GetWebhookManager().Events().PushEvent(std::move(e));
  };
  auto service = std::make_shared<tamri::task::TaskService>(&trigger, &tamri::SystemTime(), deps);
  if (!service->Init() || !service->Launch()) return 1;
  std::this_thread::sleep_for(3s);  // subscribed, queues assigned, pulls held
  long idle = StatusKiB("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }

  auto start = SysClock::now();
  WriteAll(to_child[1], "go\n");
  std::string final_count;
  for (int i = 0; i < 6000; ++i) {
    final_count = h.db().Query("SELECT count(*) FROM task WHERE task_status >= 3");
    if (std::stoi(final_count) == a.tasks) break;
    if (i % 50 == 49)
      std::fprintf(stderr, "%s final, %s files stored, %zu waiting\n", final_count.c_str(),
                   h.db().Query("SELECT count(*) FROM artifact_files").c_str(),
                   service->pipeline().archiveWaitMap().size());
    std::this_thread::sleep_for(100ms);
  }
  long peak = StatusKiB("VmHWM:");
  for (int i = 0; i < 100 && receiver.deliveries() < static_cast<size_t>(a.tasks); ++i)
    std::this_thread::sleep_for(100ms);
  auto first_bytes = receiver.FirstBytes();
  std::string rows = h.db().Query(
      "SELECT string_agg(uuid || ' ' || task_status || ' ' || "
      "extract(epoch FROM end_time)::text, ';') FROM task");
  auto end = SysClock::now();

  std::vector<double> to_status, to_event, to_webhook;
  SysClock::time_point last_status = start;
  int success = 0;
  for (const auto& item : tamri::Split(rows, ';')) {
    std::istringstream s(item);
    std::string id;
    int status = 0;
    double epoch = 0;
    s >> id >> status >> epoch;
    if (status == 3) ++success;
    auto done = SysClock::time_point(
        std::chrono::duration_cast<SysClock::duration>(std::chrono::duration<double>(epoch)));
    last_status = std::max(last_status, done);
    std::lock_guard lock(mu);
    if (last_file.count(id))
      to_status.push_back(std::chrono::duration<double, std::milli>(done - last_file[id]).count());
    if (queued.count(id))
      to_event.push_back(std::chrono::duration<double, std::milli>(queued[id] - done).count());
    if (auto it = first_bytes.find(id); it != first_bytes.end())
      to_webhook.push_back(std::chrono::duration<double, std::milli>(it->second - done).count());
  }
  double seconds = std::chrono::duration<double>(last_status - start).count();
  int messages = a.tasks * (1 + a.archs * a.files);
  std::printf("tasks %d (success %d of %s final), %d archs, %d files of %d KiB\n", a.tasks, success,
              final_count.c_str(), a.archs, a.files, a.file_kib);
  std::printf("last file -> final status ms: p50 %.1f p99 %.1f max %.1f\n",
              Percentile(to_status, 0.5), Percentile(to_status, 0.99), Percentile(to_status, 1.0));
  std::printf("final status -> event queued ms: p50 %.1f p99 %.1f max %.1f\n",
              Percentile(to_event, 0.5), Percentile(to_event, 0.99), Percentile(to_event, 1.0));
  std::printf(
      "final status -> first webhook byte ms (%zu of %d delivered): p50 %.1f p99 %.1f "
      "max %.1f\n",
      to_webhook.size(), a.tasks, Percentile(to_webhook, 0.5), Percentile(to_webhook, 0.99),
      Percentile(to_webhook, 1.0));
  std::printf("messages %d in %.1f s: %.1f msgs/s\n", messages, seconds, messages / seconds);
  std::printf("resident memory: idle %ld KiB, peak %ld KiB, peak above idle %.1f MB\n", idle, peak,
              static_cast<double>(peak - idle) / 1024.0);
  (void)end;
  std::fflush(stdout);

  (void)service->Stop();
  (*consumer)->Shutdown();
  tamri::webhook::GetWebhookManager().Stop();
  receiver.Stop();
  close(to_child[1]);
  int st = 0;
  waitpid(child, &st, 0);
  return success == a.tasks && to_webhook.size() == static_cast<size_t>(a.tasks) ? 0 : 1;
}
