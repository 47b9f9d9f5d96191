/*
 * Combines two back-ends behind one client: image content is read through GcrClient, while tags
 * and artifacts are checked, listed and changed through HarborClient. Deleting an index uses both,
 * since its entries are read through the first and removed through the second. NewClient probes
 * connectivity and then the log-in before it builds anything, so a client from there has passed
 * both checks, whereas MakeClient only joins the parts it is given. The factory hands one shared
 * connection pool to every client it makes.
 */
#include "clients/registry/client.h"

#include <fmt/format.h>

#include <optional>

#include "clients/httpclient/connectivity.h"
#include "clients/httpclient/http_client.h"
#include "core/log.h"
#include "core/strings.h"

namespace tamri::registry_client {
namespace {

const Log& Logger() {
  static const Log log = NewLogger("registry-client");
  return log;
}

class RegistryClient : public Client {
 public:
  // Takes ownership of both back-ends and dereferences them without a check, so neither may be
  // null.
  RegistryClient(RegistryAuth auth, std::unique_ptr<GcrClient> gcr,
                 std::unique_ptr<HarborClient> harbor)
      : auth_(std::move(auth)), gcr_cli_(std::move(gcr)), harbor_cli_(std::move(harbor)) {}

  Result<void> PullAndSaveImage(const ImageInfo& info, const std::string& path) override {
    return gcr_cli_->PullAndSaveImage(Ref(info), path);
  }
  Result<void> PullAndSaveImage(const ImageInfo& info, const std::string& path,
                                std::stop_token stop) override {
    return gcr_cli_->PullAndSaveImage(Ref(info), path, std::move(stop));
  }
  Result<int64_t> GetImageSize(const ImageInfo& info) override {
    return gcr_cli_->GetImageSize(Ref(info));
  }
  Result<Manifest> GetImageManifest(const ImageInfo& info) override {
    return gcr_cli_->GetImageManifest(Ref(info));
  }
  Result<ConfigFile> GetImageConfig(const ImageInfo& info) override {
    return gcr_cli_->GetImageConfig(Ref(info));
  }
  Result<std::string> GetRawImageManifest(const ImageInfo& info) override {
    return gcr_cli_->GetRawImageManifest(Ref(info));
  }
  Result<std::string> GetRawImageConfig(const ImageInfo& info) override {
    return gcr_cli_->GetRawImageConfig(Ref(info));
  }
  Result<std::string> GetRawManifestList(const ImageInfo& info) override {
    return gcr_cli_->GetRawManifestList(Ref(info));
  }
  Result<bool> CheckArtifactExists(const ImageInfo& info) override {
    return harbor_cli_->CheckArtifactExists(info);
  }
  Result<std::vector<std::string>> ListTags(const ImageInfo& info) override {
    return harbor_cli_->ListTags(info);
  }

  // The artifact must exist before any tag is touched; a failed check or a missing artifact ends
  // the call with an error. After that, the error of a single tag is dropped and only its name is
  // kept, so callers must look at both lists even on success. Additions run before removals, so a
  // tag named in both lists is added and then deleted.
  Result<TagUpdateResult> UpdateTag(const ImageInfo& info, const std::vector<std::string>& add,
                                    const std::vector<std::string>& remove) override {
    auto exists = harbor_cli_->CheckArtifactExists(info);
    if (!exists) return Fail(Wrapf(exists.error(), "检查artifact存在性失败: {}", exists.error()));
    if (!*exists) return Fail("当前操作的制品不存在", ErrorKind::NotFound);
    TagUpdateResult out;
    for (const auto& tag : add)
      if (!harbor_cli_->AddTag(info, tag)) out.failed_add.push_back(tag);
    for (const auto& tag : remove) {
      // DeleteTag takes the tag from the image info, so each removal works on a copy and the
      // caller's info keeps its own tag.
      ImageInfo one = info;
      one.Tag = tag;
      if (!harbor_cli_->DeleteTag(one)) out.failed_remove.push_back(tag);
    }
    return out;
  }

  // An artifact that is already absent counts as success. The manifest is fetched and checked for
  // a "manifests" array before anything is deleted, because it is the source of the child digests
  // and is read through the parent. An image without that array is refused and left in place.
  Result<void> DeleteManifestArtifact(const ImageInfo& info) override {
    auto exists = harbor_cli_->CheckArtifactExists(info);
    if (!exists) {
      // The cause goes to the log only; the caller gets a general message.
      Logger().Errorf("检查artifact存在性失败: {}", exists.error());
      return Fail("检查artifact存在性检查失败");
    }
    if (!*exists) return {};
    auto raw = gcr_cli_->GetRawManifestList(Ref(info));
    if (!raw) {
      Logger().Errorf("manifest {} 信息获取失败: {}", info.Digest, raw.error());
      return Fail(fmt::format("manifest {} 信息获取失败", info.Digest));
    }
    // Passing false turns exceptions off, so bad JSON comes back as a discarded value, which is
    // tested next.
    auto doc = nlohmann::json::parse(*raw, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      Logger().Errorf("manifest {} 信息解析失败: {}", info.Digest,
                      doc.is_discarded() ? "invalid JSON" : "not a JSON object");
      return Fail(fmt::format("manifest {} 信息解析失败", info.Digest));
    }
    auto manifests = doc.find("manifests");
    if (manifests == doc.end() || !manifests->is_array())
      return Fail("父镜像manifest格式错误", ErrorKind::Invalid);
    if (auto r = harbor_cli_->DeleteArtifact(info); !r)
      return Fail(Wrapf(r.error(), "父镜像删除失败: {}", r.error()));
    // The parent is gone by now. The first failure here ends the loop, leaving later children in
    // place and earlier ones deleted.
    for (const auto& m : *manifests) {
      if (!m.is_object()) return Fail("子镜像信息获取失败");
      auto digest = m.find("digest");
      if (digest == m.end() || !digest->is_string()) return Fail("子镜像digest信息获取失败");
      // The tag is left empty so that the child is named by digest alone, in the parent's project
      // and repository.
      ImageInfo child{info.Project, info.Repo, "", digest->get<std::string>()};
      auto child_exists = harbor_cli_->CheckArtifactExists(child);
      if (!child_exists)
        return Fail(Wrapf(child_exists.error(), "子镜像检查失败: {}", child_exists.error()));
      if (!*child_exists) continue;
      if (auto r = harbor_cli_->DeleteArtifact(child); !r)
        return Fail(Wrapf(r.error(), "子镜像删除失败: {}", r.error()));
    }
    return {};
  }

 private:
  GcrImageRef Ref(const ImageInfo& info) const { return MakeGcrImageRef(auth_, info); }

  RegistryAuth auth_;
  std::unique_ptr<GcrClient> gcr_cli_;
  std::unique_ptr<HarborClient> harbor_cli_;
};

bool Buildable(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end + 3 >= url.size()) return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F || c == ' ') return false;
  return true;
}

// Every client it makes speaks through the factory's one pool, so that connections and log-ins
// outlive the clients (most are made for one task or one request).
class RealClientFactory : public ClientFactory {
 public:
  explicit RealClientFactory(TransportOptions options) : options_(std::move(options)) {
    // NewClient makes a fresh pool when it gets none, so the pool has to be fixed here for all
    // clients to share it.
    if (!options_.pool) options_.pool = std::make_shared<ConnectionPool>();
  }
  Result<std::unique_ptr<Client>> NewClient(const RegistryAuth& auth) const override {
    return registry_client::NewClient(auth, options_);
  }

 private:
  TransportOptions options_;
};

}  // namespace

Result<void> CheckRegistryAuth(const std::string& raw_url, const std::string& username,
                               const std::string& password, bool skip_insecure_tls_verify,
                               TransportOptions options) {
  std::string url = raw_url;
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;
  // "host/" + "/v2/" would ask for "//v2/", which no registry serves.
  if (url.ends_with('/')) url.pop_back();
  url += "/v2/";
  if (!Buildable(url)) return Fail(fmt::format("创建请求失败: parse \"{}\": invalid URL", url));
  httpclient::Request req;
  req.url = url;
  req.headers.emplace_back("Authorization", "Basic " + Base64Encode(username + ":" + password));
  req.verify_tls = !skip_insecure_tls_verify;
  req.use_env_proxy = false;
  req.connect_timeout = options.connect_timeout;
  req.low_speed_bytes = 1;
  req.low_speed_time = options.stall_time;
  // Only the status is used, so the body is capped at 1 MiB.
  req.max_body_bytes = 1 << 20;
  // The local client is built only when there is no pool. It is declared outside the expression
  // because the reference must stay valid through the request.
  std::optional<httpclient::Client> own;
  httpclient::Client& client = options.pool ? options.pool->http() : own.emplace();
  auto resp = client.Do(req);
  if (!resp) return Fail(Wrapf(resp.error(), "请求失败: {}", resp.error()));
  // Only 401 is reported as Unauthenticated; any other status, such as 403 or 500, becomes
  // Internal.
  if (resp->status != 200)
    return Fail(fmt::format("认证失败，状态码: {}", resp->status),
                resp->status == 401 ? ErrorKind::Unauthenticated : ErrorKind::Internal);
  return {};
}

std::unique_ptr<Client> MakeClient(RegistryAuth auth, std::unique_ptr<GcrClient> gcr,
                                   std::unique_ptr<HarborClient> harbor) {
  return std::make_unique<RegistryClient>(std::move(auth), std::move(gcr), std::move(harbor));
}

Result<std::unique_ptr<Client>> NewClient(const RegistryAuth& auth, TransportOptions options) {
  // Set before the probes so that the log-in check and the image client use the same pool. The
  // options are copied into the check and moved only in the last step.
  if (!options.pool) options.pool = std::make_shared<ConnectionPool>();
  if (auto r = CheckURLConnectivity(auth.Url, !auth.SkipInsecureTlsVerify); !r)
    return Fail(Wrapf(r.error(), "镜像仓库 {} 连通性检查失败: {}", auth.Url, r.error()));
  if (auto r = CheckRegistryAuth(auth.Url, auth.Username, auth.Password, auth.SkipInsecureTlsVerify,
                                 options);
      !r)
    return Fail(Wrapf(r.error(), "镜像仓库 {} 认证检查失败: {}", auth.Url, r.error()));
  return MakeClient(auth, NewGcrClient(std::move(options)), NewHarborClient(auth));
}

Result<std::unique_ptr<Client>> NewClient(const std::string& url, const std::string& username,
                                          const std::string& password,
                                          bool skip_insecure_tls_verify) {
  return NewClient(RegistryAuth{url, username, password, skip_insecure_tls_verify});
}

std::shared_ptr<ClientFactory> NewClientFactory(TransportOptions options) {
  return std::make_shared<RealClientFactory>(options);
}

}  // namespace tamri::registry_client
