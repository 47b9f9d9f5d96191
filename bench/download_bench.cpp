// The image download routes of the running service against the registry itself:
//   download_bench [--layers N] [--layer-mib M] [--runs R] [--clients C] [--rounds D]
//                  [--data DIR] [--tamri PATH]
// Needs a PostgreSQL named by TAMRI_TEST_PGHOST/PGPORT/PGUSER (bench/download_bench.sh starts a
// throwaway one). Builds (or reuses) the OCI layout of pull_bench (default 8 x 128 MiB = 1 GiB),
// copies it with skopeo into a throwaway docker-registry (TLS from a test CA, htpasswd) under
// the tags v1..vR, starts tamri (legacy platform, a fresh database, in-process stand-ins for
// Jenkins and the broker, its cache under a temporary directory) and registers the registry.
// Then, R times:
//   - curl fetching the config and every layer blob from the registry (one connection);
//   - GET /image_download/specified for tag vK, polling /status every 20 ms until the archive
//     is complete (a new file name each run, so every run pulls).
// Then D rounds of C parallel `curl -o /dev/null` of /image_download/download of the cached
// archive. Prints the medians, the ratio archive-ready / raw fetch, the download throughput,
// the service's peak resident memory above idle over the whole run (VmHWM reset through
// /proc/PID/clear_refs, and a 20 ms VmRSS sampler), the load average, and checks one
// downloaded archive (skopeo inspect, and its bytes against the cached file).
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench_image.h"
#include "clients/httpclient/http_client.h"
#include "core/strings.h"
#include "fakes/ci/fake_jenkins.h"
#include "fakes/mq/fake_rocketmq.h"
#include "support/process.h"
#include "support/registry_fixture.h"

using namespace bench;
namespace ts = tamri::testing;
namespace hc = tamri::httpclient;
using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Runs a shell command and returns its standard output.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("popen");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

class Api {
 public:
  explicit Api(std::string base) : base_(std::move(base)) {}
  void Login(const std::string& user, const std::string& password) {
    hc::Request req;
    req.method = "POST";
    req.url = base_ + "/auth/login";
    req.basic_auth = {user, password};
    auto r = client_.Do(req);
    if (!r) throw std::runtime_error(r.error().message());
    for (const auto& [k, v] : r->headers) {
      if (tamri::ToLower(k) != "set-cookie" || !v.starts_with("token=")) continue;
      tamri::Unescape(v.substr(6, v.find(';') - 6), &token_, true);
    }
    if (token_.empty()) throw std::runtime_error("login failed: " + r->body);
  }
  nlohmann::json Call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    hc::Request req;
    req.method = method;
    req.url = base_ + path;
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Cookie", "token=" + token_);
    auto r = client_.Do(req);
    if (!r) throw std::runtime_error(r.error().message());
    auto doc = nlohmann::json::parse(r->body, nullptr, false);
    if (!doc.is_object() || doc.value("code", -99) != 0)
      throw std::runtime_error(method + " " + path + ": " + r->body);
    return doc["data"];
  }
  const std::string& token() const { return token_; }
  const std::string& base() const { return base_; }

 private:
  std::string base_;
  std::string token_;
  hc::Client client_;
};

// The largest VmRSS of a process seen every 20 ms.
class RssSampler {
 public:
  explicit RssSampler(int pid) : pid_(std::to_string(pid)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        long v = StatusKiB("VmRSS:", pid_);
        if (v > peak_) peak_ = v;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  long peak() const { return peak_; }

 private:
  std::string pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int layers = 8, layer_mib = 128, runs = 3, clients = 4, rounds = 3;
  std::string data = "/tmp/tamri-pull-bench-data";
  std::string tamri = TAMRI_BINARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--layers")
      layers = std::atoi(argv[i + 1]);
    else if (a == "--layer-mib")
      layer_mib = std::atoi(argv[i + 1]);
    else if (a == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (a == "--clients")
      clients = std::atoi(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else if (a == "--data")
      data = argv[i + 1];
    else if (a == "--tamri")
      tamri = argv[i + 1];
  }
  if (!ts::HavePostgres()) {
    fmt::print(stderr, "no PostgreSQL: run bench/download_bench.sh\n");
    return 2;
  }
  fmt::print("load average at start: {}\n", LoadAverage());
  fs::create_directories(data);
  Layout layout = MakeLayout(data, layers, layer_mib);
  int64_t total = layout.config_size;
  for (const auto& [d, s] : layout.layers) total += s;

  ts::RegistryFixture registry;
  const auto& ca = ts::SharedTestCA();
  ts::TempDir work;
  std::string cert_dir = work.File("certs");
  fs::create_directories(cert_dir);
  fs::copy_file(ca.ca_cert, cert_dir + "/ca.crt");
  std::string creds = registry.user() + ":" + registry.password();
  for (int r = 1; r <= runs; ++r)
    ts::RunCommand(
        fmt::format("skopeo copy --quiet --dest-cert-dir '{}' --dest-creds '{}' 'oci:{}:bench' "
                    "'docker://{}/bench/big:v{}'",
                    cert_dir, creds, layout.dir, registry.host(), r));
  auto inspect = nlohmann::json::parse(
      Output(fmt::format("skopeo inspect --cert-dir '{}' --creds '{}' 'docker://{}/bench/big:v1'",
                         cert_dir, creds, registry.host())));
  std::string digest = inspect["Digest"];
  fmt::print("image: {} layers, {:.1f} MiB in all, manifest {}\n", layers,
             static_cast<double>(total) / (1 << 20), digest);

  // The service with its database and stand-ins.
  ts::TestDatabase db;
  tamri::fakes::FakeJenkins jenkins(
      tamri::fakes::FakeJenkinsOptions{.user = "admin", .password = "bench-ci-password"});
  if (!jenkins.Start()) throw std::runtime_error("fake jenkins");
  ts::FakeRocketMQ broker;
  if (!broker.Start()) throw std::runtime_error("fake broker");
  int port = ts::FreePort();
  const auto& c = db.config();
  ts::WriteFile(work.File("config.toml"), fmt::format(R"([server]
host = "127.0.0.1"
port = {}
type = "legacy"
[database]
host = "{}"
port = {}
user = "{}"
dbname = "{}"
[jenkins]
url = "http://127.0.0.1:{}"
username = "admin"
password = "bench-ci-password"
[rocketmq]
nameservers = "{}"
statusTopic = "status"
dataTopic = "data"
)",
                                                      port, c.Host, c.Port, c.User, c.DBName,
                                                      jenkins.port(), broker.nameserver_addr()));
  std::string admin_password = "bench-admin-password-1";
  std::string cache = work.File("cache");
  ts::Process service({tamri, "-c", work.path()}, {{"TAMRI_INIT_ADMIN_PASSWORD", admin_password},
                                                   {"TAMRI_CACHE_DIR", cache},
                                                   {"TAMRI_TEST_MODE", ""}});
  if (!service.WaitFor("launching all services", std::chrono::seconds(60))) {
    fmt::print(stderr, "service did not start:\n{}\n", service.output());
    return 1;
  }
  Api api(fmt::format("http://127.0.0.1:{}/api/v1", port));
  for (int i = 0;; ++i) {
    try {
      api.Login("admin", admin_password);
      break;
    } catch (const std::exception& e) {
      if (i == 100) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  api.Call("POST", "/registry/create",
           nlohmann::json{{"url", registry.url()},
                          {"username", registry.user()},
                          {"password", registry.password()},
                          {"publish_project", "bench"},
                          {"ssl_verify", true}}
               .dump());

  std::string pid = std::to_string(service.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idle = StatusKiB("VmRSS:", pid);
  ResetPeak(pid);
  RssSampler sampler(service.pid());

  // Raw fetch and archive-ready, alternately.
  std::string curl_dir = work.File("curl");
  std::string curl_cmd = fmt::format("curl -sS --fail --cacert '{}' -u '{}'", ca.ca_cert, creds);
  std::vector<std::string> blobs = {layout.config_digest};
  for (const auto& [d, s] : layout.layers) blobs.push_back(d);
  for (const auto& d : blobs)
    curl_cmd += fmt::format(" -o '{}/{}' '{}/v2/bench/big/blobs/{}'", curl_dir, rc::DigestHex(d),
                            registry.url(), d);
  std::vector<double> raw_s, ready_s;
  std::string archive;
  for (int r = 1; r <= runs; ++r) {
    fs::create_directories(curl_dir);
    auto t0 = Clock::now();
    ts::RunCommand(curl_cmd);
    raw_s.push_back(Since(t0));
    fs::remove_all(curl_dir);

    t0 = Clock::now();
    auto submitted = api.Call(
        "GET", fmt::format("/image_download/specified?arch=x86_64&project=bench&repo=big&tag=v{}"
                           "&sha256={}",
                           r, rc::DigestHex(digest)));
    std::string name = submitted["file_name"];
    while (true) {
      auto status = api.Call("GET", "/image_download/status?filename=" + name);
      if (status["status"] == 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ready_s.push_back(Since(t0));
    if (archive.empty()) archive = name;
    fmt::print("run {}: raw blob fetch {:.2f} s, archive ready {:.2f} s ({:.2f}x), load {}\n", r,
               raw_s.back(), ready_s.back(), ready_s.back() / raw_s.back(), LoadAverage());
  }
  double mib = static_cast<double>(total) / (1 << 20);
  fmt::print("median raw blob fetch: {:.2f} s ({:.0f} MiB/s)\n", Median(raw_s),
             mib / Median(raw_s));
  fmt::print("median archive ready: {:.2f} s ({:.0f} MiB/s)\n", Median(ready_s),
             mib / Median(ready_s));
  fmt::print("ratio ready / raw: {:.2f} (target <= 1.25)\n", Median(ready_s) / Median(raw_s));

  // Parallel downloads of the cached archive.
  std::string path = cache + "/tar_cache/" + archive;
  int64_t size = static_cast<int64_t>(fs::file_size(path));
  std::string url = fmt::format("{}/image_download/download?filename={}", api.base(), archive);
  std::string one =
      fmt::format("curl -sS --fail -o /dev/null -b 'token={}' '{}'", api.token(), url);
  std::string parallel;
  for (int i = 0; i < clients; ++i) parallel += one + " & ";
  parallel += "wait";
  std::vector<double> rates;
  for (int d = 0; d < rounds; ++d) {
    auto t0 = Clock::now();
    ts::RunCommand(parallel);
    double s = Since(t0);
    rates.push_back(static_cast<double>(size) * clients / s / 1e9);
    fmt::print("download round {}: {} x {:.1f} MiB in {:.2f} s = {:.2f} GB/s, load {}\n", d + 1,
               clients, static_cast<double>(size) / (1 << 20), s, rates.back(), LoadAverage());
  }
  fmt::print("median /download with {} clients: {:.2f} GB/s (target >= 1)\n", clients,
             Median(rates));

  long peak = std::max(StatusKiB("VmHWM:", pid), sampler.peak());
  fmt::print(
      "service resident memory: idle {:.1f} MiB, peak {:.1f} MiB, {:.1f} MiB above idle "
      "(target <= 32)\n",
      idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0);

  // One archive as a client receives it.
  std::string got = work.File("got.tar");
  ts::RunCommand(fmt::format("curl -sS --fail -o '{}' -b 'token={}' '{}'", got, api.token(), url));
  bool same = FileDigest(got) == FileDigest(path);
  auto archived =
      nlohmann::json::parse(Output(fmt::format("skopeo inspect 'docker-archive:{}'", got)));
  bool layers_ok = archived["Layers"].size() == layout.layers.size();
  fmt::print("downloaded archive: {}, skopeo sees {} layers\n",
             same ? "identical to the cached file" : "DIFFERS from the cached file",
             archived["Layers"].size());
  fmt::print("load average at end: {}\n", LoadAverage());
  service.Signal(SIGTERM);
  service.Wait(std::chrono::seconds(30));
  return same && layers_ok ? 0 : 1;
}
