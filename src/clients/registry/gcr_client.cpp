/*
 * Reads images over the registry protocol and saves them as Docker archives. A call turns its
 * GcrImageRef into a parsed Reference, opens a Session for that one call and fetches the manifest
 * the reference names. Except for the raw index read, ToImage then steps down from an index to its
 * linux/amd64 image, whose configuration or layers can be fetched next. The reads share one
 * ManifestCache per client, while a pull passes no cache and asks the registry afresh. Sessions
 * are built from the client's stored options and so share its connection pool.
 */
#include "clients/registry/gcr_client.h"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include "clients/registry/digest.h"
#include "clients/registry/manifest.h"
#include "clients/registry/tar_writer.h"
#include "core/log.h"
#include "core/util.h"

namespace tamri::registry_client {
namespace {

// The function-local static is built on first use, and the language guards that step against
// concurrent first calls, so start-up order does not matter.
const Log& Logger() {
  static const Log log = NewLogger("registry-client");
  return log;
}

// Nested indexes followed before giving up.
constexpr int kMaxIndexDepth = 4;

// An image as resolved from a reference: its manifest (the linux/amd64 entry's when the
// reference named an index).
struct RemoteImage {
  FetchedManifest document;
  Manifest manifest;
};

// The last field is inverted: InsecureTlsVerify set to true means that certificates are not
// checked.
Endpoint EndpointOf(const GcrImageRef& ref) {
  return Endpoint{ref.Registry, ref.PlainHttp, ref.Username, ref.Password, !ref.InsecureTlsVerify};
}

// Manifests fetched by digest, which never change: a client keeps the last few so that the
// reads of one image (layers, raw manifest, configuration) resolve it from the registry once.
class ManifestCache {
 public:
  // Returns a copy made under the lock, so a concurrent Put that evicts the entry does not affect
  // the caller's document.
  std::optional<FetchedManifest> Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    for (const auto& [k, doc] : entries_)
      if (k == key) return doc;
    return std::nullopt;
  }
  void Put(std::string key, const FetchedManifest& doc) {
    std::lock_guard lock(mu_);
    for (const auto& [k, d] : entries_)
      if (k == key) return;
    if (entries_.size() == kEntries) entries_.pop_front();
    entries_.emplace_back(std::move(key), doc);
  }

 private:
  static constexpr size_t kEntries = 8;
  mutable std::mutex mu_;
  // Oldest first. Put keeps the keys unique and the length at or below kEntries.
  std::deque<std::pair<std::string, FetchedManifest>> entries_;
};

// The manifest `digest` of the repository, verified against it (and its size when known).
Result<FetchedManifest> FetchByDigest(Session& s, ManifestCache* cache, const Reference& ref,
                                      const std::string& digest, int64_t size = -1) {
  // The endpoint is part of the key because one client can be asked about several registries, and
  // the same repository and digest may exist on each.
  std::string key = EndpointKey(s.endpoint()) + "\n" + ref.repository + "@" + digest;
  if (cache) {
    // A negative size means unknown and accepts any hit. With size 500, a cached body of 480 bytes
    // is passed over and the document is fetched again with 500 as the expected size.
    if (auto hit = cache->Get(key); hit && (size < 0 || hit->body.size() == size_t(size)))
      return std::move(*hit);
  }
  auto doc = s.FetchManifest(ref.repository, digest, digest, size);
  // Failures are not stored, so a later call tries the registry again.
  if (doc && cache) cache->Put(std::move(key), *doc);
  return doc;
}

// Only a reference with a digest goes through the cache. A tag can be moved to another manifest,
// so it is looked up each time.
Result<FetchedManifest> FetchDescriptor(Session& s, const Reference& ref,
                                        ManifestCache* cache = nullptr) {
  if (!ref.digest.empty()) return FetchByDigest(s, cache, ref, ref.digest);
  return s.FetchManifest(ref.repository, ref.identifier(), ref.digest);
}

Result<RemoteImage> ToImage(Session& s, const Reference& ref, FetchedManifest doc,
                            ManifestCache* cache = nullptr) {
  const Platform want{"amd64", "linux", "", "", {}};
  // Each pass returns or replaces `doc` with the child chosen from the index. With a limit of 4,
  // passes 0 to 3 may each step through an index and pass 4 must find an image; a fifth nested
  // index fails.
  for (int depth = 0;; ++depth) {
    if (doc.kind == ManifestKind::kImage) {
      // Parsed before `doc` is moved into the result, which keeps the exact bytes that
      // GetRawImageManifest hands out.
      auto m = ParseManifest(doc.body);
      if (!m) return Fail(m.error());
      return RemoteImage{std::move(doc), std::move(*m)};
    }
    if (doc.kind != ManifestKind::kIndex)
      return Fail(fmt::format("unsupported manifest media type \"{}\" for {}", doc.media_type,
                              ref.String()));
    if (depth == kMaxIndexDepth)
      return Fail(fmt::format("index nesting too deep for {}", ref.String()));
    auto index = ParseIndex(doc.body);
    if (!index) return Fail(index.error());
    const Descriptor* child = nullptr;
    // The first match in index order wins, and entries without a platform are passed over. `child`
    // points into `index`, so it is valid for this pass only.
    for (const auto& d : index->Manifests) {
      if (d.Platform && PlatformSatisfies(*d.Platform, want)) {
        child = &d;
        break;
      }
    }
    if (child == nullptr)
      return Fail(fmt::format("no child with platform {}/{} in index {}", want.OS,
                              want.Architecture, ref.String()),
                  ErrorKind::NotFound);
    auto next = FetchByDigest(s, cache, ref, child->Digest, child->Size);
    if (!next) return Fail(next.error());
    doc = std::move(*next);
  }
}

// The resolution shared by the image reads, with the texts of each step.
Result<RemoteImage> GetImageFromRemote(Session& s, const GcrImageRef& r, Reference* out_ref,
                                       ManifestCache* cache) {
  auto ref = BuildReference(r);
  if (!ref) return Fail(Wrapf(ref.error(), "构建镜像引用失败: {}", ref.error()));
  auto desc = FetchDescriptor(s, *ref, cache);
  if (!desc) return Fail(Wrapf(desc.error(), "获取镜像描述符失败: {}", desc.error()));
  auto img = ToImage(s, *ref, std::move(*desc), cache);
  if (!img) return Fail(Wrapf(img.error(), "获取镜像失败: {}", img.error()));
  // Handed out last, when no step reads it any more; on failure the caller's reference stays as it
  // was.
  if (out_ref != nullptr) *out_ref = std::move(*ref);
  return img;
}

// Named after the digest, so a repeated layer maps to the same file. A media type ending in
// "tar+gzip" gives "<hex>.tar.gz"; one that mentions neither compression gives "<hex>.tar".
// DigestHex needs a valid digest, which ParseDescriptor has already checked.
std::string LayerFileName(const Descriptor& d) {
  std::string ext = ".tar";
  if (d.MediaType.find("gzip") != std::string::npos) ext = ".tar.gz";
  if (d.MediaType.find("zstd") != std::string::npos) ext = ".tar.zst";
  return std::string(DigestHex(d.Digest)) + ext;
}

// Config first, layers once each in manifest order, manifest.json (the entry docker load reads
// first) at the front so that readers find it without scanning the layers.
Result<void> WriteArchive(Session& s, const Reference& ref, const RemoteImage& img,
                          const std::string& path) {
  // Fetched before the archive is created, so a failure here leaves `path` untouched.
  auto config = s.FetchBlob(ref.repository, img.manifest.Config, kMaxConfigBytes);
  if (!config) return Fail(config.error());
  std::string config_name = std::string(DigestHex(img.manifest.Config.Digest)) + ".json";
  nlohmann::ordered_json entry;
  entry["Config"] = config_name;
  entry["RepoTags"] = nlohmann::json::array();
  // A digest reference has no tag to record, so its RepoTags stays an empty array.
  if (ref.digest.empty()) entry["RepoTags"].push_back(ref.String());
  entry["Layers"] = nlohmann::json::array();
  // Repeated layers are listed each time, since the list describes the image's layer stack in
  // order. Layers A, B, A give three names here but only two files in the archive.
  for (const auto& l : img.manifest.Layers) entry["Layers"].push_back(LayerFileName(l));
  std::string manifest_json = nlohmann::ordered_json::array({entry}).dump();

  TarWriter tar;
  // Gathers the early returns in one place, so whichever step fails, the partial file is removed
  // once below.
  auto run = [&]() -> Result<void> {
    if (auto r = tar.Create(path); !r) return r;
    if (auto r = tar.Add("manifest.json", manifest_json); !r) return r;
    if (auto r = tar.Add(config_name, *config); !r) return r;
    std::set<std::string> written;
    for (const auto& layer : img.manifest.Layers) {
      if (!written.insert(layer.Digest).second) continue;
      // A tar header precedes its data and holds the length, so the declared size is needed before
      // the first byte arrives.
      if (auto r = tar.Begin(LayerFileName(layer), layer.Size); !r) return r;
      auto r = s.StreamBlob(ref.repository, layer,
                            [&](std::string_view data) { return tar.Write(data); });
      if (!r) return r;
      if (auto e = tar.End(); !e) return e;
    }
    return tar.Finish();
  };
  if (auto r = run(); !r) {
    tar.Remove();
    return r;
  }
  return {};
}

class RemoteGcrClient : public GcrClient {
 public:
  explicit RemoteGcrClient(TransportOptions options) : options_(std::move(options)) {
    // Set before any session copies the options; otherwise the copies would hold a null pool and
    // have nothing in common.
    if (!options_.pool) options_.pool = std::make_shared<ConnectionPool>();
  }

  Result<ConfigFile> GetImageConfig(const GcrImageRef& ref) override {
    auto raw = GetRawImageConfig(ref);
    if (!raw) return Fail(raw.error());
    return ParseConfigFile(*raw);
  }

  Result<Manifest> GetImageManifest(const GcrImageRef& ref) override {
    Session s(EndpointOf(ref), options_);
    auto img = GetImageFromRemote(s, ref, nullptr, &manifests_);
    if (!img) return Fail(img.error());
    return std::move(img->manifest);
  }

  Result<int64_t> GetImageSize(const GcrImageRef& ref) override {
    Session s(EndpointOf(ref), options_);
    Reference parsed;
    auto img = GetImageFromRemote(s, ref, &parsed, &manifests_);
    if (!img) return Fail(img.error());
    int64_t size = 0;
    // Sizes count once per listed layer, repeats included: layers of 100, 200 and 100 bytes with a
    // 50-byte configuration give 450.
    for (const auto& l : img->manifest.Layers) size += l.Size;
    auto config = s.FetchBlob(parsed.repository, img->manifest.Config, kMaxConfigBytes);
    if (!config) return Fail(Wrapf(config.error(), "获取原始配置文件失败: {}", config.error()));
    return size + static_cast<int64_t>(config->size());
  }

  Result<std::string> GetRawImageConfig(const GcrImageRef& ref) override {
    Session s(EndpointOf(ref), options_);
    Reference parsed;
    auto img = GetImageFromRemote(s, ref, &parsed, &manifests_);
    if (!img) return Fail(img.error());
    auto config = s.FetchBlob(parsed.repository, img->manifest.Config, kMaxConfigBytes);
    if (!config) return Fail(Wrapf(config.error(), "获取 config file 失败: {}", config.error()));
    return std::move(*config);
  }

  Result<std::string> GetRawImageManifest(const GcrImageRef& ref) override {
    Session s(EndpointOf(ref), options_);
    auto img = GetImageFromRemote(s, ref, nullptr, &manifests_);
    if (!img) return Fail(img.error());
    return std::move(img->document.body);
  }

  // ToImage is left out here, so no platform is chosen and no child manifest is fetched.
  Result<std::string> GetRawManifestList(const GcrImageRef& ref) override {
    auto parsed = BuildReference(ref);
    if (!parsed) return Fail(Wrapf(parsed.error(), "构建镜像引用失败: {}", parsed.error()));
    Session s(EndpointOf(ref), options_);
    auto desc = FetchDescriptor(s, *parsed, &manifests_);
    if (!desc) return Fail(Wrapf(desc.error(), "获取镜像描述符失败: {}", desc.error()));
    return std::move(desc->body);
  }

  Result<void> PullAndSaveImage(const GcrImageRef& ref, const std::string& path) override {
    // Without a token of its own, the pull obeys the one in the client's options.
    return PullAndSaveImage(ref, path, options_.stop);
  }

  Result<void> PullAndSaveImage(const GcrImageRef& ref, const std::string& path,
                                std::stop_token stop) override {
    auto parsed = BuildReference(ref);
    if (!parsed) {
      Logger().Infof("构建镜像引用失败: {}", parsed.error());
      return Fail(parsed.error());
    }
    // A copy, so that the token applies to this pull alone and concurrent calls keep theirs.
    TransportOptions options = options_;
    options.stop = std::move(stop);
    Session s(EndpointOf(ref), options);
    auto desc = FetchDescriptor(s, *parsed);
    // A descriptor error is carried over as an image error, so one check and one log line cover
    // both steps.
    Result<RemoteImage> img =
        desc ? ToImage(s, *parsed, std::move(*desc)) : Result<RemoteImage>(Fail(desc.error()));
    if (!img) {
      Logger().Infof("拉取镜像失败: {}", img.error());
      return Fail(img.error());
    }
    if (auto r = WriteArchive(s, *parsed, *img, path); !r) {
      Logger().Infof("保存镜像到本地失败: {}", r.error());
      return r;
    }
    return {};
  }

 private:
  TransportOptions options_;
  ManifestCache manifests_;
};

}  // namespace

GcrImageRef MakeGcrImageRef(const RegistryAuth& auth, const ImageInfo& info) {
  GcrImageRef r;
  r.Registry = RemoveHTTPProtocol(auth.Url);
  r.PlainHttp = auth.Url.starts_with("http://");
  r.Project = info.Project;
  r.Repo = info.Repo;
  r.Tag = info.Tag;
  r.Digest = info.Digest;
  r.Username = auth.Username;
  r.Password = auth.Password;
  r.InsecureTlsVerify = auth.SkipInsecureTlsVerify;
  return r;
}

Result<Reference> BuildReference(const GcrImageRef& r) {
  std::string base = fmt::format("{}/{}/{}", r.Registry, r.Project, r.Repo);
  std::string text;
  // Registry "reg", project "p", repo "r" and tag "1.0" give "reg/p/r:1.0". With a digest the text
  // is "reg/p/r@sha256:<hex>" and the tag is not consulted.
  if (!r.Digest.empty()) {
    std::string digest = r.Digest.starts_with("sha256:") ? r.Digest : "sha256:" + r.Digest;
    text = fmt::format("{}@{}", base, digest);
  } else {
    text = fmt::format("{}:{}", base, r.Tag);
  }
  auto ref = ParseReference(text);
  if (!ref) Logger().Infof("解析镜像引用 '{}' 失败: {}", text, ref.error());
  return ref;
}

std::unique_ptr<GcrClient> NewGcrClient(TransportOptions options) {
  return std::make_unique<RemoteGcrClient>(options);
}

}  // namespace tamri::registry_client
