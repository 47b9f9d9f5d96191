// Signing and sending one event to one endpoint, with the pauses between attempts.
#include "services/webhook/webhook_delivery.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>
#include <mutex>

#include "clients/ci/jenkins_url.h"
#include "core/log.h"
#include "core/strings.h"

namespace tamri::webhook {
namespace {

const Log& L() {
  static const Log log = NewLogger("webhook");
  return log;
}

constexpr const char* kStopped = "（服务停止，不再重试）";

// Waits `d` or until `quit` is requested; true when the whole pause passed.
bool Pause(std::chrono::milliseconds d, std::stop_token quit) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, quit, d, [] { return false; }) && !quit.stop_requested();
}

// The answer's status line without the protocol ("500 Internal Server Error").
std::string StatusLine(const httpclient::Response& r) {
  return r.status_text.empty() ? std::to_string(r.status) : r.status_text;
}

}  // namespace

std::string Signature(std::string_view token, std::string_view body) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), out, &len);
  return "sha256=" + HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

bool DeliverableURL(std::string_view url) {
  std::string lower = ToLower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

bool SendWebhook(httpclient::Client& client, const Webhook& hook, const WebhookEvent& event,
                 const DeliveryOptions& options, std::stop_token quit, std::stop_token abort) {
  std::string body;
  try {
    body = PayloadBody(event.Payload);
  } catch (const std::exception& e) {
    L().Errorf("序列化载荷失败: {}", e.what());
    return false;
  }
  // The URL may carry a password in its user information; logs show it masked.
  const std::string shown_url = ci::RedactURL(hook.URL);
  httpclient::Request req;
  req.method = "POST";
  req.url = hook.URL;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Webhook-Signature", Signature(hook.Token, body)},
                 {"User-Agent", "TAMRI-Webhook/1.0"}};
  req.verify_tls = hook.SSLVerify;
  req.timeout = options.attempt_timeout;
  req.stop = abort;
  // The answer's body is not needed: drop it as it arrives.
  req.on_body = [](std::string_view) { return true; };

  std::string last_error;
  const int attempts = options.max_retry + 1;
  for (int n = 1; n <= attempts; ++n) {
    if (abort.stop_requested()) {
      last_error = last_error.empty() ? "服务停止，投递中断" : last_error + kStopped;
      break;
    }
    // Only http and https are ever fetched (the client refuses other protocols too).
    if (!DeliverableURL(hook.URL)) {
      last_error = fmt::format("不支持的URL协议，仅支持http://和https://: {}", shown_url);
      continue;
    }
    auto resp = client.Do(req);
    if (resp && resp->status >= 200 && resp->status <= 299) {
      L().Infof("成功发送webhook到 {} [事件: {}]", shown_url, event.Type);
      return true;
    }
    if (!resp) {
      last_error = resp.error().message();
      if (size_t at = last_error.find(hook.URL); at != std::string::npos && !hook.URL.empty())
        last_error.replace(at, hook.URL.size(), shown_url);
    } else {
      last_error = "非2xx响应状态: " + StatusLine(*resp);
    }
    if (n < attempts && !Pause(options.pause_unit * n, quit)) {
      last_error += kStopped;
      break;
    }
  }
  L().Errorf("发送webhook失败，最终错误: {}", last_error);
  return false;
}

}  // namespace tamri::webhook
