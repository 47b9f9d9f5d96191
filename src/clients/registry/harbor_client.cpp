/*
 * Calls the Harbor REST API to look up, tag and delete artifacts. Each public method builds its
 * URL from ArtifactUrl, sends it through SendRequest and switches on the status: expected codes
 * become results and the rest go to Refused. Details are logged where they arise, and the caller
 * gets a short text. As SendRequest already logs and shortens the cause, a failed send leaves one
 * log line from it and a second from SendFailure with the method's own text.
 */
#include "clients/registry/harbor_client.h"

#include <fmt/format.h>

#include "clients/httpclient/http_client.h"
#include "core/log.h"
#include "core/strings.h"

namespace tamri::registry_client {
namespace {

const Log& Logger() {
  static const Log log = NewLogger("registry-client");
  return log;
}

constexpr int64_t kMaxAnswerBytes = 16 << 20;

// Refuses control characters and spaces. The loop variable is unsigned so that UTF-8 bytes pass:
// 0xE4 as a signed char would be -28 and fall below 0x20.
bool Buildable(const std::string& url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F || c == ' ') return false;
  return true;
}

class HarborApiClient : public HarborClient {
 public:
  explicit HarborApiClient(RegistryAuth auth) : auth_(std::move(auth)) {
    base_ = auth_.Url;
    if (base_.ends_with('/')) base_.pop_back();
  }

  Result<bool> CheckArtifactExists(const ImageInfo& info) override {
    const std::string text = "artifact查询失败";
    auto resp = SendRequest("GET", ArtifactUrl(info));
    if (!resp) return SendFailure(text, resp.error());
    // Only 404 means absent. A refused login or a server fault is an error, so it cannot be
    // mistaken for a missing artifact.
    switch (resp->status) {
      case 200:
        return true;
      case 404:
        return false;
      default:
        return Refused(text, *resp);
    }
  }

  Result<std::vector<std::string>> ListTags(const ImageInfo& info) override {
    const std::string text = "tag查询失败";
    auto resp = SendRequest("GET", ArtifactUrl(info) + "/tags");
    if (!resp) return SendFailure(text, resp.error());
    switch (resp->status) {
      case 200:
        break;
      default:
        return Refused(text, *resp);
    }
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an array
    // and so ends in the parse failure below.
    auto doc = nlohmann::json::parse(resp->body, nullptr, false);
    std::vector<std::string> tags;
    bool ok = doc.is_array();
    if (ok) {
      for (const auto& t : doc) {
        if (!t.is_object()) {
          ok = false;
          break;
        }
        auto name = t.find("name");
        // An object without a string name still adds an empty entry, while a non-object element
        // rejects the whole list: [{"name":"a"},{}] gives "a" and "".
        tags.push_back(name != t.end() && name->is_string() ? name->get<std::string>() : "");
      }
    }
    if (!ok) return StatusFailure("tag解析失败", *resp);
    return tags;
  }

  Result<void> AddTag(const ImageInfo& info, const std::string& tag) override {
    const std::string text = fmt::format("tag {} 添加失败", tag);
    nlohmann::json body = {{"name", tag}};
    auto resp = SendRequest("POST", ArtifactUrl(info) + "/tags", &body);
    if (!resp) return SendFailure(text, resp.error());
    switch (resp->status) {
      case 201:
        return {};
      // Gets its own text and kind, so a caller can tell an existing tag from other failures.
      case 409:
        return StatusFailure(text + ": tag已存在", *resp, ErrorKind::Invalid);
      default:
        return Refused(text, *resp);
    }
  }

  Result<void> DeleteTag(const ImageInfo& info) override {
    const std::string text = fmt::format("tag {} 删除失败", info.Tag);
    auto resp = SendRequest("DELETE", ArtifactUrl(info) + "/tags/" + HarborPathSegment(info.Tag));
    if (!resp) return SendFailure(text, resp.error());
    switch (resp->status) {
      case 200:
        return {};
      // Logged but treated as done, so repeating a delete succeeds. DeleteArtifact instead reports
      // 404 as NotFound.
      case 404:
        Logger().Warnf("{}: tag不存在, code: {}, message: {}", text, resp->status, resp->body);
        return {};
      default:
        return Refused(text, *resp);
    }
  }

  Result<void> DeleteArtifact(const ImageInfo& info) override {
    const std::string text = fmt::format("artifact {} 删除失败", info.Digest);
    auto resp = SendRequest("DELETE", ArtifactUrl(info));
    if (!resp) return SendFailure(text, resp.error());
    switch (resp->status) {
      case 200:
        return {};
      case 404:
        return StatusFailure(text + ": artifact不存在", *resp, ErrorKind::NotFound);
      default:
        return Refused(text, *resp);
    }
  }

 private:
  std::string ArtifactUrl(const ImageInfo& info) const {
    return fmt::format("{}/api/v2.0/projects/{}/repositories/{}/artifacts/{}", base_,
                       HarborPathSegment(info.Project), HarborPathSegment(info.Repo),
                       HarborPathSegment(info.Digest));
  }

  // The request routine: JSON body, Basic credentials when both are set, the overall limit.
  Result<httpclient::Response> SendRequest(const std::string& method, const std::string& url,
                                           const nlohmann::json* body = nullptr) {
    httpclient::Request req;
    if (body != nullptr) {
      try {
        // dump throws when a string is not valid UTF-8, for example in a tag name; the catch turns
        // that into an ordinary error.
        req.body = body->dump();
      } catch (const std::exception& e) {
        Logger().Errorf("请求体编码失败: {}", e.what());
        return Fail("请求体编码失败");
      }
    }
    if (!Buildable(url)) {
      Logger().Errorf("请求创建失败: parse \"{}\": invalid URL", url);
      return Fail("请求创建失败");
    }
    req.method = method;
    req.url = url;
    // If either part is missing, no credentials are attached at all.
    if (!auth_.Username.empty() && !auth_.Password.empty())
      req.basic_auth = {auth_.Username, auth_.Password};
    req.headers.emplace_back("Content-Type", "application/json");
    req.verify_tls = !auth_.SkipInsecureTlsVerify;
    req.use_env_proxy = false;
    req.timeout = kHarborTimeout;
    req.max_body_bytes = kMaxAnswerBytes;
    Result<httpclient::Response> resp;
    // A URL without one of these lower-case schemes never reaches the client, yet its error takes
    // the same route below as a failed send.
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      resp = Fail(fmt::format("{} \"{}\": unsupported protocol scheme", method, url));
    } else {
      resp = client_.Do(req);
    }
    if (!resp) {
      // The tag is the only thing that separates a timeout from other transport errors, and it is
      // lost after this point because a plain text is returned.
      if (resp.error().Has(httpclient::kTimeoutTag)) {
        Logger().Errorf("请求超时, 超时时间: {}, 错误: {}", FormatDuration(kHarborTimeout),
                        resp.error());
        return Fail("请求超时");
      }
      Logger().Errorf("请求发送失败: {}", resp.error());
      return Fail("请求发送失败");
    }
    return resp;
  }

  std::unexpected<Error> SendFailure(const std::string& text, const Error& cause) const {
    Logger().Errorf("{}: {}", text, cause);
    return Fail(text);
  }

  // Any status a call does not expect: 401 and 403 name the reason, others give the bare text.
  std::unexpected<Error> Refused(const std::string& text, const httpclient::Response& resp) const {
    // The kind lets callers react to a missing login or missing rights without comparing texts.
    if (resp.status == 401)
      return StatusFailure(text + ": 未授权", resp, ErrorKind::Unauthenticated);
    if (resp.status == 403) return StatusFailure(text + ": 无权限", resp, ErrorKind::Forbidden);
    return StatusFailure(text, resp);
  }

  std::unexpected<Error> StatusFailure(const std::string& text, const httpclient::Response& resp,
                                       ErrorKind kind = ErrorKind::Internal) const {
    Logger().Errorf("{}, code: {}, message: {}", text, resp.status, resp.body);
    return Fail(text, kind);
  }

  RegistryAuth auth_;
  std::string base_;
  httpclient::Client client_;
};

}  // namespace

std::string HarborPathSegment(std::string_view segment) {
  // These two are handled apart because a bare ".." in a path can be resolved as a step up, which
  // would change the resource addressed. Names that merely contain dots, such as "v1.2", take the
  // normal route.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return PathEscape(segment);
}

std::unique_ptr<HarborClient> NewHarborClient(const RegistryAuth& auth) {
  return std::make_unique<HarborApiClient>(auth);
}

}  // namespace tamri::registry_client
