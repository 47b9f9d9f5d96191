// Image pull throughput and memory against a local docker-registry:
//   pull_bench [--layers N] [--layer-mib M] [--runs R] [--data DIR] [--out DIR]
// Builds an image of N random (incompressible) layers of M MiB (default 8 x 128 MiB = 1 GiB)
// as an OCI layout under DIR (cached between runs; the fetched files and the archive go to a
// temporary directory, or under --out), copies it with skopeo into a throwaway
// docker-registry (TLS from a test CA, htpasswd log-in), then times, alternately R times each:
//   - curl fetching the config and every layer blob into files (one process, one connection);
//   - PullAndSaveImage writing the image archive (every blob checked against its digest).
// Prints the medians, the throughput ratio and the pull's peak resident memory above idle
// (VmHWM after resetting it through /proc/self/clear_refs), then checks the archive's layer
// entries against the manifest digests.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clients/registry/client.h"
#include "clients/registry/digest.h"
#include "clients/registry/tar_writer.h"
#include "support/registry_fixture.h"
#include "support/test_support.h"
#include "support/yum_fixture.h"

namespace fs = std::filesystem;
namespace rc = tamri::registry_client;
using Clock = std::chrono::steady_clock;

namespace {

long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string FileDigest(const std::string& path) {
  auto d = rc::Digester::ForDigest("sha256:");
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    d->Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  return d->Finish();
}

// gzip at the fastest level: random data does not compress, so every level gives the same size.
void Gzip(const std::string& in_path, const std::string& out_path) {
  tamri::testing::RunCommand(fmt::format("gzip -1 -c -n '{}' > '{}'", in_path, out_path));
}

struct Layout {
  std::string dir;
  std::vector<std::pair<std::string, int64_t>> layers;  // digest, size
  std::string config_digest;
  int64_t config_size = 0;
};

std::string BlobFile(const std::string& dir, const std::string& digest) {
  return dir + "/blobs/sha256/" + std::string(rc::DigestHex(digest));
}

// Writes (or reuses) an OCI layout of `n` layers of `mib` MiB each.
Layout MakeLayout(const std::string& root, int n, int mib) {
  Layout l;
  l.dir = fmt::format("{}/layout-{}x{}", root, n, mib);
  std::string done = l.dir + "/done.json";
  if (fs::exists(done)) {
    auto j = nlohmann::json::parse(tamri::testing::ReadFile(done));
    for (const auto& e : j["layers"]) l.layers.emplace_back(e[0], e[1]);
    l.config_digest = j["config"][0];
    l.config_size = j["config"][1];
    return l;
  }
  fs::remove_all(l.dir);
  fs::create_directories(l.dir + "/blobs/sha256");
  nlohmann::json diff_ids = nlohmann::json::array();
  nlohmann::json layers = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    std::string tar_path = l.dir + "/layer.tar";
    rc::TarWriter tar;
    int64_t size = int64_t{mib} << 20;
    if (!tar.Create(tar_path) || !tar.Begin(fmt::format("data-{}.bin", i), size))
      throw std::runtime_error("tar");
    for (int64_t off = 0; off < size; off += 1 << 20) {
      if (!tar.Write(tamri::testing::RandomBytes(1 << 20, static_cast<uint64_t>(i) * 100003 + off)))
        throw std::runtime_error("tar write");
    }
    if (!tar.End() || !tar.Finish()) throw std::runtime_error("tar finish");
    diff_ids.push_back(FileDigest(tar_path));
    std::string gz = l.dir + "/layer.tar.gz";
    Gzip(tar_path, gz);
    fs::remove(tar_path);
    std::string digest = FileDigest(gz);
    int64_t gz_size = static_cast<int64_t>(fs::file_size(gz));
    fs::rename(gz, BlobFile(l.dir, digest));
    l.layers.emplace_back(digest, gz_size);
    layers.push_back(
        {{"mediaType", rc::media_type::kOciLayer}, {"size", gz_size}, {"digest", digest}});
    fmt::print(stderr, "layer {}/{} written\n", i + 1, n);
  }
  std::string config = nlohmann::json{{"architecture", "amd64"},
                                      {"os", "linux"},
                                      {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}}
                           .dump();
  l.config_digest = rc::Sha256Digest(config);
  l.config_size = static_cast<int64_t>(config.size());
  tamri::testing::WriteFile(BlobFile(l.dir, l.config_digest), config);
  std::string manifest = nlohmann::json{
      {"schemaVersion", 2},
      {"mediaType", rc::media_type::kOciManifest},
      {"config",
       {{"mediaType", rc::media_type::kOciConfig},
        {"size", l.config_size},
        {"digest", l.config_digest}}},
      {"layers", layers}}.dump();
  std::string manifest_digest = rc::Sha256Digest(manifest);
  tamri::testing::WriteFile(BlobFile(l.dir, manifest_digest), manifest);
  tamri::testing::WriteFile(l.dir + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  tamri::testing::WriteFile(
      l.dir + "/index.json",
      nlohmann::json{{"schemaVersion", 2},
                     {"manifests",
                      {{{"mediaType", rc::media_type::kOciManifest},
                        {"size", manifest.size()},
                        {"digest", manifest_digest},
                        {"annotations", {{"org.opencontainers.image.ref.name", "bench"}}}}}}}
          .dump());
  nlohmann::json record = {{"config", {l.config_digest, l.config_size}}, {"layers", l.layers}};
  tamri::testing::WriteFile(done, record.dump());
  return l;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int layers = 8, layer_mib = 128, runs = 3;
  std::string data = "/tmp/tamri-pull-bench-data";
  std::string out;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--layers")
      layers = std::atoi(argv[i + 1]);
    else if (a == "--layer-mib")
      layer_mib = std::atoi(argv[i + 1]);
    else if (a == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (a == "--data")
      data = argv[i + 1];
  }
  fs::create_directories(data);
  Layout layout = MakeLayout(data, layers, layer_mib);
  int64_t total = layout.config_size;
  for (const auto& [d, s] : layout.layers) total += s;

  tamri::testing::RegistryFixture registry;
  const auto& ca = tamri::testing::SharedTestCA();
  tamri::testing::TempDir work;
  std::string cert_dir = work.File("certs");
  fs::create_directories(cert_dir);
  fs::copy_file(ca.ca_cert, cert_dir + "/ca.crt");
  auto push_start = Clock::now();
  tamri::testing::RunCommand(
      fmt::format("skopeo copy --quiet --dest-cert-dir '{}' --dest-creds '{}:{}' 'oci:{}:bench' "
                  "'docker://{}/bench/big:v1'",
                  cert_dir, registry.user(), registry.password(), layout.dir, registry.host()));
  fmt::print("image: {} layers, {:.1f} MiB in all; pushed with skopeo in {:.1f} s\n", layers,
             static_cast<double>(total) / (1 << 20),
             std::chrono::duration<double>(Clock::now() - push_start).count());

  // curl: the config and every layer into files, one connection.
  std::string out_dir = out.empty() ? work.path() : out + "/pull-bench-out";
  fs::create_directories(out_dir);
  std::string curl_dir = out_dir + "/curl";
  fs::create_directories(curl_dir);
  std::string curl_cmd = fmt::format("curl -sS --fail --cacert '{}' -u '{}:{}'", ca.ca_cert,
                                     registry.user(), registry.password());
  std::vector<std::string> blobs = {layout.config_digest};
  for (const auto& [d, s] : layout.layers) blobs.push_back(d);
  for (const auto& d : blobs)
    curl_cmd += fmt::format(" -o '{}/{}' '{}/v2/bench/big/blobs/{}'", curl_dir, rc::DigestHex(d),
                            registry.url(), d);

  rc::RegistryAuth auth{registry.host(), registry.user(), registry.password(), false};
  auto client = rc::NewClient(auth);
  if (!client) {
    fmt::print(stderr, "NewClient: {}\n", client.error().message());
    return 1;
  }
  std::string archive = out_dir + "/image.tar";
  std::vector<double> curl_s, pull_s, curl_cpu, pull_cpu;
  long peak_above_idle = 0;
  // Idle: the process with its client made, before any pull.
  const long idle = StatusKiB("VmRSS:");
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    double c0 = CpuSeconds(RUSAGE_CHILDREN);
    tamri::testing::RunCommand(curl_cmd);
    curl_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    curl_cpu.push_back(CpuSeconds(RUSAGE_CHILDREN) - c0);
    fs::remove_all(curl_dir);
    fs::create_directories(curl_dir);

    fs::remove(archive);
    ResetPeak();
    t0 = Clock::now();
    c0 = CpuSeconds(RUSAGE_SELF);
    auto pulled = (*client)->PullAndSaveImage({"bench", "big", "v1", ""}, archive);
    pull_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    pull_cpu.push_back(CpuSeconds(RUSAGE_SELF) - c0);
    long peak = StatusKiB("VmHWM:");
    if (!pulled) {
      fmt::print(stderr, "pull failed: {}\n", pulled.error().message());
      return 1;
    }
    peak_above_idle = std::max(peak_above_idle, peak - idle);
    fmt::print(
        "run {}: curl {:.2f} s (cpu {:.2f} s), pull {:.2f} s (cpu {:.2f} s), pull peak RSS {} KiB "
        "above idle {} KiB\n",
        r + 1, curl_s.back(), curl_cpu.back(), pull_s.back(), pull_cpu.back(), peak - idle, idle);
  }
  double mib = static_cast<double>(total) / (1 << 20);
  double curl_rate = mib / Median(curl_s);
  double pull_rate = mib / Median(pull_s);
  fmt::print("median curl fetch: {:.2f} s ({:.0f} MiB/s), cpu {:.2f} s\n", Median(curl_s),
             curl_rate, Median(curl_cpu));
  fmt::print("median PullAndSaveImage: {:.2f} s ({:.0f} MiB/s), cpu {:.2f} s\n", Median(pull_s),
             pull_rate, Median(pull_cpu));
  fmt::print("throughput ratio pull/curl: {:.2f} (target >= 0.8)\n", pull_rate / curl_rate);
  fmt::print("peak resident memory above idle: {:.1f} MiB (target <= 32)\n",
             static_cast<double>(peak_above_idle) / 1024);

  // The archive's layers are the registry's blobs, digest for digest.
  std::string x = work.File("x");
  fs::create_directories(x);
  tamri::testing::RunCommand(fmt::format("tar -xf '{}' -C '{}'", archive, x));
  bool ok = true;
  for (const auto& [d, s] : layout.layers) {
    std::string entry = fmt::format("{}/{}.tar.gz", x, rc::DigestHex(d));
    if (FileDigest(entry) != d) ok = false;
  }
  fmt::print("archive layer digests: {}\n", ok ? "all match the manifest" : "MISMATCH");
  if (!out.empty()) fs::remove_all(out_dir);
  return ok ? 0 : 1;
}
