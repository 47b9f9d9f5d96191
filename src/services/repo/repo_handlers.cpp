// HTTP handlers of /repo and of the package search under /build.
#include "services/repo/repo_handlers.h"

#include <set>

#include "core/strings.h"
#include "http/binding.h"
#include "http/envelope.h"
#include "http/pagination.h"
#include "services/audit/audit_service.h"
#include "services/auth/claims.h"
#include "services/repo/repo_service.h"

namespace tamri::repo::api {

using namespace tamri::http;

namespace {

// Turns HTTP requests into calls of the source and package operations, and their results into JSON
// answers. Each list or search request has one binding helper, used by both the handler and its
// ReadAhead function, so both work from the same page and filters; when binding fails, the
// ReadAhead function returns no statement and the handler gives the error answer. The handlers
// that add, update, delete or sync a source take the caller's claims first, then bind and check
// the input, run the operation, and write an audit entry only after it succeeded.
struct RepoRequest {
  int64_t id = 0;
  std::string repoid, reponame, gpgkey;
  bool gpgcheck = false, sslverify = false;
  std::vector<std::pair<std::string, std::string>> urls;  // url, arch
  bool urls_given = false;
};

// Binds the JSON body of add and update; false when it is not a valid request.
bool BindRepo(const Request& req, const char* record, RepoRequest* out, bool with_id) {
  auto b = Binder::JSON(req, record);
  // For an add the id is not bound, so it stays 0 even if the body contains one.
  if (with_id) b.Int("id", "ID", &out->id);
  nlohmann::json urls;
  b.Str("repoid", "RepoID", &out->repoid)
      .Str("reponame", "RepoName", &out->reponame)
      .Raw("urls", &urls)
      .Bool("gpgcheck", "GPGCheck", &out->gpgcheck)
      .Str("gpgkey", "GPGKey", &out->gpgkey)
      .Bool("sslverify", "SSLVerify", &out->sslverify);
  if (!b.ok()) return false;
  // A null list is not a binding error: the vector stays empty and validateRepoURLs refuses it
  // with a clearer message.
  if (!urls.is_null()) {
    if (!urls.is_array()) return false;
    out->urls_given = true;
    for (const auto& u : urls) {
      if (!u.is_object()) return false;
      std::string url, arch;
      // A missing or null url or arch becomes an empty string, which validateRepoURLs reports
      // later; a value of another type, such as a number, fails the binding here.
      if (u.contains("url") && !u["url"].is_null()) {
        if (!u["url"].is_string()) return false;
        url = u["url"].get<std::string>();
      }
      if (u.contains("arch") && !u["arch"].is_null()) {
        if (!u["arch"].is_string()) return false;
        arch = u["arch"].get<std::string>();
      }
      out->urls.emplace_back(url, arch);
    }
  }
  return true;
}

// The first rule the URL list breaks, or empty.
std::string validateRepoURLs(const std::vector<std::pair<std::string, std::string>>& urls) {
  if (urls.empty()) return "至少需要提供一个软件源URL";
  std::set<std::string> seen;
  for (const auto& [url, arch] : urls) {
    if (url.empty() || arch.empty()) return "URL和架构不能为空";
    // Each architecture may have one URL: a second x86_64 entry is refused even when its URL
    // differs from the first.
    if (seen.contains(arch)) return "不允许为同一架构配置多个URL";
    seen.insert(arch);
    // Only the length and the scheme are looked at here. The service later tries each URL over
    // CheckURLConnectivity before it stores anything.
    if (url.size() < 7 || !(url.starts_with("http://") || url.starts_with("https://") ||
                            url.starts_with("file://")))
      return "URL格式无效";
    if (!IsSupportedArch(arch)) return "不支持的架构类型";
  }
  return "";
}

// Returns the message of the first broken rule, or an empty string. With the check switched off
// the key is not examined, so it may be empty.
std::string ValidateGPG(bool check, const std::string& key) {
  if (!check) return "";
  if (key.empty()) return "启用GPG检查时，GPG密钥不能为空";
  if (!(key.starts_with("http://") || key.starts_with("https://") || key.starts_with("file://")))
    return "GPG密钥格式无效";
  return "";
}

Repo ToRepo(const RepoRequest& r) {
  Repo repo;
  repo.ID = r.id;
  repo.RepoID = r.repoid;
  repo.RepoName = r.reponame;
  repo.GPGCheck = r.gpgcheck;
  repo.GPGKey = r.gpgkey;
  repo.SSLVerify = r.sslverify;
  // Entries carry ID 0 because the request has no entry ids; their parent is the source id, which
  // is 0 for an add.
  for (const auto& [url, arch] : r.urls) repo.URLs.push_back({0, url, arch, r.id});
  return repo;
}

// Some fields are left out instead of being sent empty: id when it is 0, syncTime when it is
// empty, and syncState unless a sync is running. A client must therefore read a missing syncState
// as false.
Json RepoJson(const Repo& r, bool item_ids) {
  Json j;
  if (r.ID != 0) j["id"] = r.ID;
  j["repoid"] = r.RepoID;
  j["reponame"] = r.RepoName;
  Json urls = Json::array();
  for (const auto& it : r.URLs) {
    Json u;
    if (item_ids && it.ID != 0) u["id"] = it.ID;
    u["url"] = it.URL;
    u["arch"] = it.Architecture;
    urls.push_back(std::move(u));
  }
  j["urls"] = urls;
  j["gpgcheck"] = r.GPGCheck;
  j["gpgkey"] = r.GPGKey;
  j["sslverify"] = r.SSLVerify;
  if (!r.SyncTime.empty()) j["syncTime"] = r.SyncTime;
  if (r.Syncing) j["syncState"] = true;
  return j;
}

Json PackagesJson(const std::vector<PackageResult>& list) {
  // Stays null when there are no packages, so an empty result is not an empty array as it is in
  // GetRepoList. The first push_back turns null into an array.
  Json items = nullptr;
  for (const auto& p : list) {
    Json j;
    j["id"] = p.ID;
    j["name"] = p.Name;
    j["version"] = p.Version;
    items.push_back(std::move(j));
  }
  return items;
}

}  // namespace

namespace {

// Binds a list request; the answer to give when it is invalid.
std::optional<Response> BindRepoList(const Request& req, Pagination* p,
                                     std::vector<std::string>* filter) {
  int64_t page = 1, page_size = 10;
  std::vector<std::string> archs;
  auto b = Binder::Query(req, "GetRepoListRequest");
  b.Int("page", "Page", &page, Required())
      .Int("page_size", "PageSize", &page_size, Required())
      .StrList("archs", "Archs", &archs);
  if (!b.ok()) return ResponseError(kInvalid, "无效的请求参数");
  *p = Pagination{page, page_size};
  p->Validate();
  for (const auto& a : archs) {
    // Empty entries are dropped, so a list holding only those means no architecture filter, while
    // a single unknown name refuses the whole request.
    if (a.empty()) continue;
    if (!IsSupportedArch(a)) return ResponseError(kInvalid, "不支持的架构类型: " + a);
    filter->push_back(a);
  }
  return std::nullopt;
}

}  // namespace

std::vector<db::Statement> ReadAheadRepoList(const Request& req) {
  Pagination p;
  std::vector<std::string> filter;
  // The helper returns a value only for an invalid request, so a true condition means failure.
  if (BindRepoList(req, &p, &filter)) return {};
  return {RepoListStatement(p.Page, p.PageSize, filter)};
}

Response GetRepoList(Request& req) {
  Pagination p;
  std::vector<std::string> filter;
  if (auto invalid = BindRepoList(req, &p, &filter)) return *invalid;
  // The repo:: prefix is required: a plain GetRepoList would find this handler in the api
  // namespace, not the service function.
  auto list = repo::GetRepoList(p.Page, p.PageSize, filter);
  if (!list) return ResponseError(kInternal, list.error());
  Json items = Json::array();
  for (const auto& r : list->RepoList) items.push_back(RepoJson(r, false));
  return OkList(items, list->Total);
}

Response AddRepo(Request& req) {
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  RepoRequest r;
  if (!BindRepo(req, "AddRepoRequest", &r, false)) return ResponseError(kInvalid, "无效的请求参数");
  if (r.repoid.empty() || r.reponame.empty())
    return ResponseError(kInvalid, "软件源简称和名称不能为空");
  if (auto e = validateRepoURLs(r.urls); !e.empty()) return ResponseError(kInvalid, e);
  if (auto e = ValidateGPG(r.gpgcheck, r.gpgkey); !e.empty()) return ResponseError(kInvalid, e);
  Repo repo = ToRepo(r);
  if (auto res = repo::AddRepo(repo); !res) return ResponseError(kInternal, res.error());
  (void)audit::AddAuditLog(claims->UUID, audit::PlatformConfigChange,
                           fmt::format("用户 {} 添加软件源成功: RepoID={}, RepoName={}",
                                       claims->UserName, r.repoid, r.reponame));
  // The result of the audit call is discarded on purpose: the source is already stored, and a
  // failed entry must not make the client believe that the add failed.
  return Ok();
}

Response UpdateRepo(Request& req) {
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  RepoRequest r;
  if (!BindRepo(req, "UpdateRepoRequest", &r, true)) return ResponseError(kInvalid, "无效的请求参数");
  // Unlike an add, empty repoid and reponame are accepted, because the service then keeps the
  // stored values. The GPG fields and sslverify have no such fallback: left out of the body, they
  // are stored as false and an empty key.
  if (r.id <= 0) return ResponseError(kInvalid, "无效的软件源ID");
  if (auto e = validateRepoURLs(r.urls); !e.empty()) return ResponseError(kInvalid, e);
  if (auto e = ValidateGPG(r.gpgcheck, r.gpgkey); !e.empty()) return ResponseError(kInvalid, e);
  if (auto res = repo::UpdateRepo(ToRepo(r)); !res)
    return ResponseError(kInternal, res.error());
  std::string detail = fmt::format("更新软件源成功：[{}({})] - ", r.repoid, r.reponame);
  if (!r.urls.empty()) {
    std::vector<std::string> parts;
    for (const auto& [url, arch] : r.urls) parts.push_back(fmt::format("{}: \n{}", arch, url));
    detail += "URLs: [" + Join(parts, ", ") + "] ";
  }
  detail += fmt::format("GPG检查: {} SSL验证: {}", r.gpgcheck, r.sslverify);
  (void)audit::AddAuditLog(claims->UUID, audit::PlatformConfigChange, detail);
  return Ok();
}

Response DeleteRepo(Request& req) {
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  int64_t id = 0;
  auto b = Binder::JSON(req, "DeleteRepoRequest");
  b.Int("id", "ID", &id);
  if (!b.ok()) return ResponseError(kInvalid, "无效的请求参数");
  if (id <= 0) return ResponseError(kInvalid, "无效的软件源ID");
  // Has to come before the delete, since the audit entry needs the short name and the name of a
  // row that will be gone afterwards.
  auto source = GetRepo(id);
  if (!source) return ResponseError(kInternal, source.error());
  if (auto res = repo::DeleteRepo(id); !res) return ResponseError(kInternal, res.error());
  (void)audit::AddAuditLog(claims->UUID, audit::PlatformConfigChange,
                           fmt::format("用户 {} 删除软件源成功: ID={}, RepoID={}, RepoName={}",
                                       claims->UserName, id, source->RepoID, source->RepoName));
  return Ok();
}

Response SyncRepo(Request& req) {
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(claims.error());
  int64_t id = 0;
  // The id may arrive in the body or in the query string. A Content-Type containing "json", such
  // as "application/json; charset=utf-8", selects the body, and other types select the query.
  bool json = req.Header("Content-Type").find("json") != std::string::npos;
  auto b = json ? Binder::JSON(req, "SyncRepoRequest") : Binder::Query(req, "SyncRepoRequest");
  b.Int("id", "ID", &id, Required());
  if (!b.ok() || id <= 0) return ResponseError(kInvalid, "无效的软件源ID");
  // The sync runs within this request, downloads included, so the answer waits until it has
  // finished or failed. The service refuses a second sync of a source that is already syncing.
  if (auto res = repo::SyncRepo(id); !res) return ResponseError(kInternal, res.error());
  auto source = GetRepo(id);
  if (!source) return ResponseError(kInternal, source.error());
  (void)audit::AddAuditLog(claims->UUID, audit::PlatformConfigChange,
                           fmt::format("用户 {} 同步 {} 软件源成功", claims->UserName, source->RepoName));
  return Ok();
}

namespace {

// Binds a package search; the answer to give when the request is invalid.
std::optional<Response> BindPackageSearch(const Request& req, PackageFilters* f, Pagination* p) {
  std::vector<int64_t> repo_ids;
  std::vector<std::string> archs;
  std::string search;
  auto b = Binder::JSON(req, "packagesListRequest");
  b.Int("page", "Page", &p->Page)
      .Int("page_size", "PageSize", &p->PageSize)
      .IntList("rpm_repo_id", "RpmRepoID", &repo_ids)
      .StrList("architectures", "Architectures", &archs)
      .Str("search", "Search", &search);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  // Must follow the binding: page and page_size are optional here and keep the caller's 0 when the
  // body leaves them out.
  p->Validate();
  // The field is assigned only when ids were given; an empty list leaves the filter as the caller
  // created it, and the search text below is treated the same way.
  if (!repo_ids.empty()) f->repo_ids = repo_ids;
  // An empty entry is refused here, unlike in BindRepoList, which skips it.
  for (const auto& a : archs)
    if (!IsSupportedArch(a)) return ResponseError(kInvalid, "不支持的架构: " + a);
  f->archs = archs;
  if (!search.empty()) f->name = search;
  return std::nullopt;
}

std::optional<Response> BindPackageIDs(const Request& req, std::vector<int64_t>* ids) {
  auto b = Binder::JSON(req, "PackageIDsRequest");
  b.IntList("ids", "IDs", ids, Rules{.required = true, .min = 1});
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  return std::nullopt;
}

}  // namespace

std::vector<db::Statement> ReadAheadPackages(const Request& req) {
  PackageFilters f;
  // Must start from the same values as in GetPackages; otherwise a request without a page could be
  // read ahead for a different page than the handler asks for.
  Pagination p{0, 0};
  if (BindPackageSearch(req, &f, &p)) return {};
  // Covers the page of rows only. The total needs a count of its own, which the service can often
  // answer from its cached totals.
  return {PackagePageStatement(f, p.Page, p.PageSize)};
}

std::vector<db::Statement> ReadAheadPackagesByIDs(const Request& req) {
  std::vector<int64_t> ids;
  if (BindPackageIDs(req, &ids)) return {};
  return {PackagesByIDsStatement(ids)};
}

Response GetPackages(Request& req) {
  PackageFilters f;
  Pagination p{0, 0};
  if (auto invalid = BindPackageSearch(req, &f, &p)) return *invalid;
  auto result = GetPackagesByConditions(f, p.Page, p.PageSize);
  if (!result) return ResponseError(kInternal, result.error(), "查询软件包列表错误: ");
  return OkList(PackagesJson(result->items), result->total);
}

Response GetPackagesByIDs(Request& req) {
  std::vector<int64_t> ids;
  if (auto invalid = BindPackageIDs(req, &ids)) return *invalid;
  auto result = repo::GetPackagesByIDs(ids);
  if (!result) return ResponseError(kInternal, result.error(), "通过IDs查询软件包列表错误: ");
  Json data;
  // The list sits under its own data key and has no total, so the answer differs in shape from
  // that of GetPackages.
  data["data"] = PackagesJson(*result);
  return Ok(std::move(data));
}

}  // namespace tamri::repo::api
