// HTTP handlers of the manifest-list routes under /artifact.
#include "services/manifest_list/manifest_list_handlers.h"

#include "http/binding.h"
#include "http/envelope.h"
#include "http/pagination.h"
#include "services/audit/audit_service.h"
#include "services/auth/claims.h"
#include "services/manifest_list/manifest_list_service.h"

namespace tamri::manifest_list::api {

using namespace tamri::http;

namespace {

// Translates the manifest-list requests into service calls and the results into JSON envelopes.
// Each handler binds its parameters and stops with an invalid-input answer before the service is
// called if binding fails. The two paged queries share the row conversion, and the two changing
// requests share an audit step that runs only after the service has succeeded. That order means an
// audit failure is answered as an error although the change itself stands.
Json ToJson(const ManifestListResponse& r) {
  Json j;
  j["build_id"] = r.BuildID;
  j["build_name"] = r.BuildName;
  j["build_type"] = r.BuildType;
  j["image_project_repo"] = r.ImageProjectRepo;
  j["task_uuid"] = r.TaskUUID;
  j["tags"] = r.Tags;
  j["sha256"] = r.Sha256;
  j["created_at"] = r.CreatedAt;
  return j;
}

// Records a successful change; the caller's claims are read first (failure: code -4).
std::optional<Response> Audit(const Request& req, std::string_view what, const std::string& sha) {
  // The log entry needs the caller's UUID and name, so missing claims end the request with a
  // response. An empty optional tells the handler to go on, and the result of writing the entry is
  // discarded.
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(kInternal, claims.error());
  (void)audit::AddAuditLog(claims->UUID, audit::ArtifactManagement,
                           fmt::format("用户 {} {}，镜像SHA256:{}", claims->Name, what, sha));
  return std::nullopt;
}

}  // namespace

Response QueryManifestList(Request& req) {
  int64_t build_id = 0;
  std::string repo, start_time, end_time;
  Pagination p;
  auto b = Binder::Query(req, "QueryParams");
  b.Int("build_id", "BuildID", &build_id)
      .Str("image_project_repo", "ImageProjectRepo", &repo)
      .Str("start_time", "StartTime", &start_time)
      .Str("end_time", "EndTime", &end_time)
      .Int("page", "Page", &p.Page)
      .Int("page_size", "PageSize", &p.PageSize);
  if (!b.ok()) return ResponseError(kInvalid, b.Error());
  p.Validate();
  ManifestListQuery query;
  // Zero is the unset value of build_id, so zero and negative numbers leave the build filter out.
  // The texts below work alike: an empty one sets no filter, so a request without parameters
  // queries all builds and repositories.
  if (build_id > 0) query.BuildID = build_id;
  if (!repo.empty()) query.ImageProjectRepo = repo;
  if (!start_time.empty()) query.StartTime = start_time;
  if (!end_time.empty()) query.EndTime = end_time;
  auto list = manifest_list::QueryManifestList(query, p.Page, p.PageSize);
  if (!list) return ResponseError(kInternal, list.error(), "查询制品Manifest列表失败：");
  // Starting from null makes an empty page answer null instead of an empty array; the first
  // push_back turns the value into an array. The related-images handler starts from an array, so
  // its empty page is [].
  Json items = nullptr;
  for (const auto& r : list->items) items.push_back(ToJson(r));
  return OkList(items, list->total);
}

Response GetTagsByImageProjectRepo(Request& req) {
  std::string repo;
  auto b = Binder::Query(req, "ImageProjectRepoQuery");
  b.Str("image_project_repo", "ImageProjectRepo", &repo, Required());
  if (!b.ok()) return ResponseError(kInvalid, b.Error());
  auto tags = manifest_list::GetTagsByImageProjectRepo(repo);
  if (!tags) return ResponseError(kInternal, tags.error());
  return Ok(Json(*tags));
}

Response GetRelatedImagesList(Request& req) {
  std::string sha;
  Pagination p;
  auto b = Binder::Query(req, "RelatedImagesQuery");
  b.Str("list_sha256", "ListSHA256", &sha, Required())
      .Int("page", "Page", &p.Page)
      .Int("page_size", "PageSize", &p.PageSize);
  if (!b.ok()) return ResponseError(kInvalid, b.Error());
  p.Validate();
  auto list = manifest_list::GetRelatedImagesList(sha, p.Page, p.PageSize);
  if (!list) return ResponseError(kInternal, list.error());
  Json items = Json::array();
  for (const auto& r : list->items) items.push_back(ToJson(r));
  return OkList(items, list->total);
}

Response UpdateImageTag(Request& req) {
  std::string sha, tags;
  auto b = Binder::JSON(req, "UpdateImageTagRequest");
  // Neither field is marked required. Empty tags are a meaningful request: they ask for every tag
  // of the image to be removed.
  b.Str("sha256", "Sha256", &sha).Str("tags", "Tags", &tags);
  if (!b.ok()) return ResponseError(kInvalid, b.Error());
  auto warning = manifest_list::UpdateImageTag(sha, tags);
  if (!warning) return ResponseError(kInternal, warning.error());
  // A partly failed change also counts as a success here and is audited; its warning reaches the
  // caller through the message below, which is empty when everything was applied.
  if (auto failed = Audit(req, "更新镜像TAG", sha)) return *failed;
  Json data;
  data["message"] = *warning;
  return Ok(data);
}

Response DeleteManifestList(Request& req) {
  std::string sha;
  auto b = Binder::JSON(req, "DeleteManifestListRequest");
  b.Str("sha256", "Sha256", &sha, Required());
  if (!b.ok()) return ResponseError(kInvalid, b.Error());
  if (auto r = manifest_list::DeleteManifestList(sha); !r)
    return ResponseError(kInternal, r.error());
  // By now the image is gone from the registry and its row from the table, so a claims failure
  // reports an error without undoing either.
  if (auto failed = Audit(req, "删除制品Manifest记录", sha)) return *failed;
  return Ok();
}

}  // namespace tamri::manifest_list::api
