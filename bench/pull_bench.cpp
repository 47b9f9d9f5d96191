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

#include "bench_image.h"
#include "clients/registry/client.h"
#include "support/registry_fixture.h"
#include "support/test_support.h"
#include "support/yum_fixture.h"

namespace fs = std::filesystem;
namespace rc = tamri::registry_client;
using Clock = std::chrono::steady_clock;

using namespace bench;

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
    else if (a == "--out")
      out = argv[i + 1];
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
