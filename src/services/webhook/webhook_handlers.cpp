// The five webhook routes. Tokens are shown only to callers who may change the platform
// configuration; deliveries sign with the stored token whatever is shown.
#include "services/webhook/webhook_handlers.h"

#include <cctype>

#include "clients/ci/jenkins_url.h"
#include "core/log.h"
#include "core/strings.h"
#include "http/binding.h"
#include "http/envelope.h"
#include "http/pagination.h"
#include "services/audit/audit_service.h"
#include "services/auth/claims.h"
#include "services/role/role_service.h"
#include "services/user/user_service.h"
#include "services/webhook/webhook_service.h"

namespace tamri::webhook::api {

using namespace tamri::http;

namespace {

// Turns five HTTP requests into calls on the webhook service and wraps the results in the response
// envelope. Each handler binds its input first and answers kInvalid on a bad value, so the service
// sees only requests that passed. The two reads send rows through ToResult, which blanks the token
// unless MayShowTokens allows it. The three changes write an audit entry once the service has
// succeeded, and the result of that write does not alter the answer.
const Log& L() {
  static const Log log = NewLogger("webhook");
  return log;
}

// The caller's permission value decides as the permission check of a route does: the bit when
// the roles give any value, the administrator flag when they give none. An unreadable value
// shows nothing.
bool MayShowTokens(const Request& req) {
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return false;
  auto value = user::GetUserPermission(claims->UUID);
  if (!value) {
    L().Warnf("读取用户权限失败，不显示推送配置令牌: {}", value.error());
    return false;
  }
  // A nonzero value is final: an administrator whose roles lack this bit gets false, and the flag
  // below is not consulted.
  if (*value != 0) return role::HasPerm(*value, role::PermPlatformConfig);
  return claims->IsAdmin;
}

Json ToResult(const Webhook& w, bool show_token) {
  Json j;
  j["id"] = w.ID;
  j["name"] = w.Name;
  j["url"] = w.URL;
  // A hidden token and an unset one both come out as "", so a client cannot tell them apart.
  j["token"] = show_token ? w.Token : "";
  j["description"] = w.Description;
  j["enable"] = w.Enable;
  j["ssl_verify"] = w.SSLVerify;
  j["created_at"] = FormatRFC3339Nano(w.CreatedAt);
  j["updated_at"] = FormatRFC3339Nano(w.UpdatedAt);
  return j;
}

// The binder's text with the "url" rule's line among the others, in field order (Name, URL,
// then Token); a decoding error stands alone.
std::string CreateBindError(const Binder& b, bool bad_url) {
  if (!bad_url) return b.Error();
  std::string text = b.Error();
  // Field failures start with "Key: "; other text is a decoding error and is returned alone. Empty
  // text goes on, because the URL may be the one field that failed.
  if (!text.empty() && !text.starts_with("Key: ")) return text;
  const std::string url_line =
      "Key: 'CreateRequest.URL' Error:Field validation for 'URL' failed on the 'url' tag";
  std::vector<std::string> lines;
  bool placed = false;
  // The URL line goes just before the Token line, or last when there is none. URL "abc" with a
  // 5-character token gives the URL line, then the Token line; with a good token the URL line is
  // the whole text.
  for (auto& line : SplitNonEmpty(text, '\n')) {
    if (!placed && line.starts_with("Key: 'CreateRequest.Token'")) {
      lines.push_back(url_line);
      placed = true;
    }
    lines.push_back(std::move(line));
  }
  if (!placed) lines.push_back(url_line);
  return Join(lines, "\n");
}

bool ValidScheme(std::string_view s) {
  // The cast matters: isalpha on a negative char is undefined behaviour, and UTF-8 bytes are
  // negative where char is signed.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

bool IsURL(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  std::string s = ToLower(text);
  if (s.starts_with("file:/")) return true;
  size_t colon = s.find(':');
  if (colon == std::string::npos || !ValidScheme(std::string_view(s).substr(0, colon)))
    return false;
  std::string_view rest = std::string_view(s).substr(colon + 1);
  std::string_view fragment;
  // The fragment is cut off first so that a '/', '?' or '@' behind the '#' cannot be mistaken for
  // part of the address.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (rest.starts_with("//")) {
    // With no '/' or '?' the count is npos - 2, which substr clamps to the end of the text.
    // "//user@host:8080/x" gives the authority "user@host:8080".
    std::string_view authority = rest.substr(2, rest.find_first_of("/?", 2) - 2);
    // Without an '@', rfind gives npos and adding 1 wraps to 0, so the whole authority is the
    // host. A port stays in it: "host:8080".
    std::string_view host = authority.substr(authority.rfind('@') + 1);
    if (host.find(' ') != std::string_view::npos) return false;
    return !host.empty() || !fragment.empty();
  }
  std::string_view opaque = rest.substr(0, rest.find('?'));
  // "mailto:a" passes on its opaque part. "http:/x" has a path but no host, so it needs a fragment
  // to pass.
  if (!opaque.empty() && opaque[0] != '/') return true;
  return !fragment.empty();
}

Response GetWebhookList(Request& req) {
  Pagination p;
  auto b = Binder::Query(req, "Pagination");
  b.Int("page", "Page", &p.Page).Int("page_size", "PageSize", &p.PageSize);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  p.Validate();
  auto list = webhook::GetWebhookList(p.Page, p.PageSize);
  if (!list) return ResponseError(kInternal, list.error(), "推送配置查询失败: ");
  // An empty page has no token to show, so the permission lookup is skipped. Otherwise one lookup
  // serves the whole page.
  bool show = !list->items.empty() && MayShowTokens(req);
  // The first push_back turns null into an array, so an empty page hands OkList null rather than
  // an empty array.
  Json items = nullptr;
  for (const auto& w : list->items) items.push_back(ToResult(w, show));
  return OkList(items, list->total);
}

Response GetWebhook(Request& req) {
  int64_t id = 0;
  auto b = Binder::Query(req, "WebhookQuery");
  b.Int("id", "ID", &id, Required());
  // The binder's own text is not passed on; whatever it found wrong, the caller reads this one
  // message.
  if (!b.ok()) return ResponseError(kInvalid, "无效的推送配置ID");
  auto row = GetWebhookByID(id);
  if (!row) return ResponseError(kInternal, row.error());
  return Ok(ToResult(*row, MayShowTokens(req)));
}

Response CreateWebhook(Request& req) {
  CreateRequest r;
  auto b = Binder::JSON(req, "CreateRequest");
  // A token may be left out or empty (omitempty), but one that is given needs at least 8
  // characters.
  b.Str("name", "Name", &r.Name)
      .Str("url", "URL", &r.URL)
      .Str("description", "Description", &r.Description)
      .Str("token", "Token", &r.Token, Rules{.min = 8, .omitempty = true})
      .Bool("enable", "Enable", &r.Enable)
      .OptBool("ssl_verify", "SSLVerify", &r.SSLVerify);
  // Checked beside the binder so that one answer can report both a bad URL and a bad token. An
  // empty URL is not checked here and goes on to the service.
  bool bad_url = !r.URL.empty() && !IsURL(r.URL);
  if (!b.ok() || bad_url) return ResponseError(kInvalid, CreateBindError(b, bad_url));
  if (auto res = webhook::CreateWebhook(r); !res) return ResponseError(res.error());
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  (void)audit::AddAuditLog(claims->UUID, audit::PlatformConfigChange,
                           fmt::format("用户 {} 在平台配置中配置了推送配置", claims->Name));
  return Ok();
}

Response UpdateWebhook(Request& req) {
  // Filled from the request alone, without reading the stored row: a field missing from the body
  // reaches the service with its Webhook default.
  Webhook w;
  std::optional<bool> ssl_verify;
  auto b = Binder::JSON(req, "Webhook");
  b.Int("id", "ID", &w.ID)
      .Str("name", "Name", &w.Name)
      .Str("url", "URL", &w.URL)
      .Str("token", "Token", &w.Token)
      .Str("description", "Description", &w.Description)
      .Bool("enable", "Enable", &w.Enable)
      .StrList("event_types", "EventTypes", &w.EventTypes)
      .OptBool("ssl_verify", "SSLVerify", &ssl_verify);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  // Leaving the flag out keeps certificate checks on rather than silently turning them off.
  w.SSLVerify = ssl_verify.value_or(true);
  if (w.ID <= 0) return ResponseError(kInvalid, "无效的推送配置ID");
  if (w.URL.empty()) return ResponseError(kInvalid, "webhook地址 URL 不能为空");
  if (w.URL.size() < 7 || !(w.URL.starts_with("http://") || w.URL.starts_with("https://") ||
                            w.URL.starts_with("file://")))
    return ResponseError(kInvalid, "URL格式无效，必须以http://或https://开头");
  if (auto res = webhook::UpdateWebhook(w); !res) return ResponseError(kInternal, res.error());
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  // The audit text is made from a copy with the URL masked, since a URL may carry a password; the
  // service has already been given the full one.
  Webhook shown = w;
  shown.URL = ci::RedactURL(w.URL);
  (void)audit::AddAuditLog(
      claims->UUID, audit::PlatformConfigChange,
      fmt::format("用户:{} 更新推送配置,更新内容：{}\n", claims->Name, FormatWebhook(shown)));
  return Ok();
}

Response DeleteWebhook(Request& req) {
  int64_t id = 0;
  auto b = Binder::JSON(req, "DeleteWebhookRequest");
  // Not marked Required: a missing id stays 0 and is caught by the range check below.
  b.Int("id", "ID", &id);
  if (!b.ok()) return ResponseError(kInvalid, "无效的推送配置");
  if (id <= 0) return ResponseError(kInvalid, "无效的推送配置ID");
  if (auto res = webhook::DeleteWebhook(id); !res) return ResponseError(kInternal, res.error());
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  (void)audit::AddAuditLog(claims->UUID, audit::GlobalBuildChange,
                           fmt::format("用户:{} 删除推送配置成功", claims->Name));
  return Ok();
}

}  // namespace tamri::webhook::api
