// HTTP handlers of /build (definitions).
#include "services/build/build_handlers.h"

#include "core/strings.h"
#include "core/util.h"
#include "http/binding.h"
#include "http/envelope.h"
#include "http/pagination.h"
#include "services/audit/audit_service.h"
#include "services/auth/claims.h"
#include "services/build/build_request.h"
#include "services/build/build_service.h"
#include "services/registry/registry_service.h"
#include "services/template/template_service.h"
#include "services/user/user_service.h"

namespace tamri::build::api {

using namespace tamri::http;

namespace {

// Turns HTTP requests on build definitions into service calls and JSON answers. Both creation
// handlers take the caller from the claims, bind the shared fields through BindCommon plus their
// own, validate them, create the build and then write an audit entry whose result is ignored. The
// list handler and its read-ahead share BindBuildList, so both work from the same page and
// filters. The detail handler joins the stored row with registry, creator and template data.
// Requests that fail to bind or validate are answered with kInvalid before a build is created,
// read or deleted.
void BindCommon(Binder& b, CommonImageConfig* c) {
  b.IntList("rpm_repo_id", "RpmRepoID", &c->RpmRepoID)
      .StrList("package_list", "PackageList", &c->PackageList)
      .IntList("package_list_ids", "PackageListIDs", &c->PackageListIDs)
      .Str("build_name", "BuildName", &c->BuildName)
      .Str("build_desc", "BuildDesc", &c->BuildDesc)
      .Str("image_project", "ImageProject", &c->ImageProject)
      .Str("image_repo", "ImageRepo", &c->ImageRepo)
      .Str("image_tag", "ImageTag", &c->ImageTag)
      .Bool("sync_latest", "SyncLatest", &c->SyncLatest)
      .Str("maintainer", "Maintainer", &c->Maintainer)
      .Str("creator_uuid", "CreatorUUID", &c->CreatorUUID)
      .StrList("architectures", "Architectures", &c->Architectures)
      .Str("template_uuid", "TemplateUUID", &c->TemplateUUID)
      .Bool("enable_auto_delete", "EnableAutoDelete", &c->EnableAutoDelete)
      .Int("retain_count", "RetainCount", &c->RetainCount);
}

// The instructions of an application build; the decoder's text when they are malformed.
std::string DecodeCommands(const nlohmann::json& raw, std::vector<DockerfileCommands>* out) {
  // Gives the JSON type its name in the error text; what none of the tests match is reported as
  // "null".
  auto type_name = [](const nlohmann::json& v) -> std::string {
    if (v.is_string()) return "string";
    if (v.is_number()) return "number";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
  };
  // A body without the field leaves `raw` null, which means no instructions and is not an error.
  if (raw.is_null()) return "";
  if (!raw.is_array())
    return fmt::format(
        "json: cannot unmarshal {} into Go struct field AppImageBuildConfig.dockerfile_commands "
        "of type []build.DockerfileCommands",
        type_name(raw));
  for (const auto& item : raw) {
    // A null element becomes an empty instruction, as Go's JSON decoder leaves it at its zero
    // value.
    if (item.is_null()) {
      out->push_back({});
      continue;
    }
    if (!item.is_object())
      return fmt::format(
          "json: cannot unmarshal {} into Go struct field AppImageBuildConfig.dockerfile_commands "
          "of type build.DockerfileCommands",
          type_name(item));
    DockerfileCommands c;
    // Pairs each JSON key with the member it fills, so both fields share the same checks.
    for (auto [key, field] : {std::pair{"cmd", &c.Cmd}, std::pair{"content", &c.Content}}) {
      auto it = item.find(key);
      // A missing or null field leaves the member empty.
      if (it == item.end() || it->is_null()) continue;
      // The first wrong type ends the decoding: {"cmd": 5} is reported as a number where a string
      // is expected, with "cmd" at the end of the field path.
      if (!it->is_string())
        return fmt::format(
            "json: cannot unmarshal {} into Go struct field "
            "DockerfileCommands.dockerfile_commands.{} "
            "of type string",
            type_name(*it), key);
      *field = it->get<std::string>();
    }
    // Elements before a faulty one are already in `out` when an error returns, so the caller must
    // not use the list then.
    out->push_back(std::move(c));
  }
  return "";
}

// The checks shared by both kinds, in order; empty when they pass.
std::string validateCommonImageConfig(const CommonImageConfig& c) {
  // The first failed check decides the message, so the order of these lines is what the user sees.
  if (c.BuildName.empty()) return "镜像构建名称不能为空";
  if (c.ImageProject.empty()) return "镜像仓库项目不能为空";
  if (c.ImageRepo.empty()) return "镜像仓库不能为空";
  // Docker repository names are lower case; "App" differs from its lowered form "app" and is
  // refused.
  if (c.ImageRepo != ToLower(c.ImageRepo)) return "镜像仓库名称必须是小写";
  if (c.ImageTag.empty()) return "镜像tag不能为空";
  if (c.Architectures.empty()) return "构建架构不能为空";
  if (c.TemplateUUID.empty()) return "数据模板不能为空";
  // Only the spelling is checked: "amd64" is refused, and a repeated architecture passes.
  for (const auto& a : c.Architectures)
    if (a != "x86_64" && a != "aarch64") return "不支持的目标架构: " + a;
  return "";
}

// An empty list is written as [] explicitly.
Json Strings(const std::vector<std::string>& v) { return v.empty() ? Json::array() : Json(v); }
Json Ints(const std::vector<int64_t>& v) { return v.empty() ? Json::array() : Json(v); }

// The list query: the binder's text on failure, else empty with the page normalised and the
// filters that apply.
std::string BindBuildList(const Request& req, Pagination* p, BuildFilters* filters) {
  // The start values stand for "not given"; with_rpm needs an optional because false is a filter
  // of its own.
  int64_t build_type = 0;
  std::string build_name;
  std::optional<bool> with_rpm;
  auto b = Binder::Query(req, "BuildListRequest");
  b.Int("page", "Page", &p->Page)
      .Int("page_size", "PageSize", &p->PageSize)
      .Int("build_type", "BuildType", &build_type)
      .Str("build_name", "BuildName", &build_name)
      .OptBool("with_rpm", "WithRpm", &with_rpm);
  // Filters are filled only past this point, so they stay untouched when binding fails.
  if (!b.ok()) return b.Error();
  // Runs before either caller reads the page, so the read-ahead and the handler use the same
  // normalised numbers.
  p->Validate();
  // Zero or a negative type means no filter on the type.
  if (build_type > 0) filters->build_type = static_cast<int>(build_type);
  if (!build_name.empty()) filters->build_name = build_name;
  // Copied as it is: absent lists all builds, while false lists those without the flag.
  filters->with_rpm = with_rpm;
  return "";
}

// One row of the list. The creator is the name DescribeBuildList looked up, not the UUID stored
// with the build.
Json ToJson(const BuildListResult& b) {
  Json j;
  j["id"] = b.ID;
  j["creator"] = b.Creator;
  j["build_type"] = b.BuildType;
  j["build_name"] = b.BuildName;
  j["architectures"] = Strings(b.Architectures);
  j["image_short_ref"] = b.ImageShortRef;
  j["latest_task_status"] = b.LatestTaskStatus;
  j["can_download"] = b.CanDownload;
  return j;
}

}  // namespace

Response CreateAPPImages(Request& req) {
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(kInternal, claims.error());
  AppImageBuildConfig cfg;
  // Kept as raw JSON during binding, because the nested objects are decoded by DecodeCommands
  // afterwards.
  nlohmann::json commands;
  auto b = Binder::JSON(req, "AppImageBuildConfig");
  BindCommon(b, &cfg);
  b.Int("base_build_id", "BaseBuildID", &cfg.BaseBuildID)
      .Bool("enable_auto_build", "EnableAutoBuild", &cfg.EnableAutoBuild)
      .Raw("dockerfile_commands", &commands);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  if (auto err = DecodeCommands(commands, &cfg.DockerfileCommandList); !err.empty())
    return ResponseError(kInvalid, "参数错误: " + err);
  // Replaces whatever creator_uuid the body carried, so a build is recorded under the caller.
  cfg.CreatorUUID = claims->UUID;
  // A missing field leaves the ID at 0 and is refused here together with negative values.
  if (cfg.BaseBuildID <= 0) return ResponseError(kInvalid, "基础镜像ID不能为空");
  if (auto msg = validateCommonImageConfig(cfg); !msg.empty()) return ResponseError(kInvalid, msg);
  auto id = CreateBuild(cfg);
  // A duplicate build name or image also ends here, with the message the service wrote for the
  // user.
  if (!id) return ResponseError(kInternal, id.error());
  (void)audit::AddAuditLog(claims->UUID, audit::ImageBuildChange,
                           fmt::format("用户:{} 新建应用镜像构建模板，构建名：{}，镜像名：{}:{}",
                                       claims->Name, cfg.BuildName, cfg.ImageRepo, cfg.ImageTag));
  Json data;
  data["id"] = *id;
  return Ok(std::move(data));
}

Response CreateBaseImages(Request& req) {
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(kInternal, claims.error());
  BaseImageBuildConfig cfg;
  auto b = Binder::JSON(req, "BaseImageBuildConfig");
  BindCommon(b, &cfg);
  b.Str("timezone", "Timezone", &cfg.Timezone).Str("charset", "Charset", &cfg.Charset);
  if (!b.ok()) return ResponseError(kInvalid, "参数错误: " + b.Error());
  // As for application images, the bound creator is overwritten before the configuration is used.
  cfg.CreatorUUID = claims->UUID;
  if (auto msg = validateCommonImageConfig(cfg); !msg.empty()) return ResponseError(kInvalid, msg);
  // The type of `cfg` selects the base-image overload, which takes it by mutable reference because
  // parsing the template sets WithRpm.
  auto id = CreateBuild(cfg);
  if (!id) return ResponseError(kInternal, id.error());
  (void)audit::AddAuditLog(claims->UUID, audit::ImageBuildChange,
                           fmt::format("用户:{} 新建基础镜像构建模板，构建名：{}，镜像名：{}:{}",
                                       claims->Name, cfg.BuildName, cfg.ImageRepo, cfg.ImageTag));
  Json data;
  data["id"] = *id;
  return Ok(std::move(data));
}

// Prepares the list read without running it. An unusable query yields no statements, and
// GetBuildlist then reports the error itself.
std::vector<db::Statement> ReadAheadBuildList(const Request& req) {
  Pagination p;
  BuildFilters filters;
  if (!BindBuildList(req, &p, &filters).empty()) return {};
  return {GetBuildListStatement(filters, p.Page, p.PageSize)};
}

Response GetBuildlist(Request& req) {
  Pagination p;
  BuildFilters filters;
  if (auto err = BindBuildList(req, &p, &filters); !err.empty())
    return ResponseError(kInvalid, "参数错误: " + err);
  auto page = GetBuildList(filters, p.Page, p.PageSize);
  if (!page) return ResponseError(kInvalid, page.error(), "查询构建模板列表错误: ");
  // Adds creator names and task states for the whole page in one call instead of per build.
  auto items = DescribeBuildList(page->items);
  if (!items) return ResponseError(kInternal, items.error());
  // Starts as null and becomes an array with the first push_back, so an empty page is passed on as
  // null, not as [].
  Json list = nullptr;
  for (const auto& item : *items) list.push_back(ToJson(item));
  return OkList(std::move(list), page->total);
}

Response GetBuildDetail(Request& req) {
  int64_t id = 0;
  auto b = Binder::Query(req, "BuildDetailRequest");
  b.Int("build_id", "BuildID", &id, Required());
  if (!b.ok()) return ResponseError(kInvalid, "需要填写有效的镜像构建ID");
  auto build = GetBuildByID(id);
  if (!build) return ResponseError(kInternal, "获取镜像构建信息失败");
  // One entry is enough: only the first registry's address goes into the pull command.
  auto registries = registry::GetRegistryList(1, 1);
  if (!registries) return ResponseError(kInternal, registries.error());
  // Without a registry there is no host for image_pull, so the whole request fails.
  if (registries->items.empty()) return ResponseError(kInternal, "镜像仓库为空");
  auto creator = user::GetUserByUUID(build->CreatorUUID, true);
  if (!creator) return ResponseError(kInternal, creator.error());
  std::string template_name;
  // A build without a template skips the lookup and answers with an empty template name.
  if (!build->TemplateID.empty()) {
    auto tmpl = data_template::GetTemplateByUUID(build->TemplateID);
    if (!tmpl) return ResponseError(kInternal, tmpl.error());
    template_name = tmpl->Name;
  }
  const BuildDAO& r = *build;
  // Starts as an array, so a build without instructions answers with [].
  Json commands = Json::array();
  for (const auto& c : r.DockerfileCommandList)
    commands.push_back(Json{{"cmd", c.Cmd}, {"content", c.Content}});
  Json j;
  j["id"] = r.ID;
  j["created_at"] = FormatLocal(r.CreatedAt);
  j["build_type"] = r.BuildType;
  j["build_name"] = r.BuildName;
  j["build_desc"] = r.BuildDesc;
  j["architectures"] = Strings(r.Architectures);
  j["package_list"] = Strings(r.PackageList);
  j["package_list_ids"] = Ints(r.PackageListIDs);
  j["build_content"] = r.BuildContent;
  // An image reference carries no scheme, hence RemoveHTTPProtocol. With project "base",
  // repository "app" and tag "1.0" the part after the host is /base/app:1.0.
  j["image_pull"] = "docker pull " + RemoveHTTPProtocol(registries->items.front().URL) + "/" +
                    r.ImageProject + "/" + r.ImageRepo + ":" + r.ImageTag;
  j["project"] = r.ImageProject;
  j["image_repo"] = r.ImageRepo;
  j["image_tag"] = r.ImageTag;
  j["sync_latest"] = r.SyncLatest;
  j["creator"] = creator->Name;
  j["template_name"] = template_name;
  j["rpm_repo_id"] = Ints(r.RpmRepoID);
  j["maintainer"] = r.Maintainer;
  j["enable_auto_delete"] = r.EnableAutoDelete;
  j["retain_count"] = r.RetainCount;
  j["enable_auto_build"] = r.EnableAutoBuild;
  j["timezone"] = r.Timezone;
  j["charset"] = r.Charset;
  j["base_build_id"] = r.BaseBuildID;
  // Moved rather than copied, as `commands` is not used again.
  j["dockerfile_commands"] = std::move(commands);
  return Ok(std::move(j));
}

Response DeleteBuild(Request& req) {
  int64_t id = 0;
  auto b = Binder::JSON(req, "DeleteBuildRequest");
  b.Int("build_id", "BuildID", &id, Required());
  if (!b.ok()) return ResponseError(kInvalid, "需要填写有效的镜像构建ID");
  // Returns the row as it was before deletion, which supplies the build name for the audit entry
  // below.
  auto deleted = DeleteBuildByID(id);
  if (!deleted) return ResponseError(kInternal, deleted.error());
  auto claims = auth::GetClaimsFromContext(req);
  if (!claims) return ResponseError(kInternal, claims.error());
  (void)audit::AddAuditLog(
      claims->UUID, audit::GlobalBuildChange,
      fmt::format("用户 {} 删除镜像构建模板，构建名称：{}", claims->Name, deleted->BuildName));
  return Ok();
}

}  // namespace tamri::build::api
