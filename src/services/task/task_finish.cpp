/*
 * Turns a final CI status into stored results and follow-up work. dealTaskFinish loads the task
 * and its build, dealTaskFinishImpl records the details and the manifest list, then the status is
 * written and handleTaskPostProcessing runs on what was decided. The message itself carries that
 * decision: recording may turn a success into an error and replace its text, and the later steps
 * read only the changed message. checkTimeoutTasks takes a shorter path, writing an error status
 * itself and going straight to the post-processing. checkArchiveFinish only reads, comparing
 * announced file types with stored ones.
 */
#include "services/task/task_finish.h"

#include <fmt/format.h>

#include <future>
#include <optional>
#include <set>

#include "clients/ci/jenkins_url.h"
#include "clients/registry/client.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/util.h"
#include "db/db.h"
#include "services/artifact/artifact_service.h"
#include "services/manifest_list/manifest_list_service.h"
#include "services/registry/registry_service.h"
#include "services/task/task_store.h"

namespace tamri::task {
namespace {

namespace rc = registry_client;

constexpr int64_t kTimeoutBatch = 100;
constexpr auto kTimeoutLimit = std::chrono::hours(1);

// The static is built once, on first use, and C++ makes that initialisation thread-safe. This
// matters because RecordDetail also logs from the threads behind ctx.run_detail.
const Log& L() {
  static const Log log = NewLogger("task");
  return log;
}

// "amd64" -> "x86_64", "arm64" -> "aarch64", anything else -> "".
std::string ArchName(const std::string& arch) {
  if (arch == "amd64") return "x86_64";
  if (arch == "arm64") return "aarch64";
  return "";
}

// The detail field of each data type sent by the CI job (1 to 5).
std::string artifact::ArtifactDetailDAO::*const kFileFields[] = {
    nullptr,
    &artifact::ArtifactDetailDAO::ScanReportUUID,
    &artifact::ArtifactDetailDAO::BuildLogUUID,
    &artifact::ArtifactDetailDAO::ImageDataUUID,
    &artifact::ArtifactDetailDAO::WholeRpmListUUID,
    &artifact::ArtifactDetailDAO::TestReportUUID,
};

// Returns nothing, so onWebHook reports success even when the event was dropped here for want of a
// queue.
void Push(const FinishContext& ctx, WebhookEvent event) {
  if (!ctx.push_event) {
    L().Warnf("webhook事件队列未连接，事件未推送: {} {}", event.Type, event.ID);
    return;
  }
  ctx.push_event(std::move(event));
}

// The registry reads of one image in the order completion uses them; a read is not made once an
// earlier one failed (as when they ran one after the other).
struct ImageReads {
  // An empty optional means the read was not attempted; an optional holding an error means it was
  // attempted and failed. Test the outer level before the inner one.
  std::optional<Result<std::vector<std::string>>> layers;
  std::optional<Result<std::string>> manifest;
  std::optional<Result<std::string>> config;
};

// Stops at the first failure, which gives readers a rule: manifest is set only if layers
// succeeded, and config only if manifest succeeded.
ImageReads ReadImage(rc::Client& client, const rc::ImageInfo& image) {
  ImageReads r;
  r.layers = getImageLayerIDs(client, image);
  if (!*r.layers) return r;
  r.manifest = client.GetRawImageManifest(image);
  if (!*r.manifest) return r;
  r.config = client.GetRawImageConfig(image);
  return r;
}

// Stores the image's raw manifest (type 6) and configuration (type 7), as read before, as base64
// files under `sha256`.
Result<void> storeManifestAndConfig(const ImageReads& reads, const std::string& sha256,
                                    const std::string& manifest_uuid,
                                    const std::string& config_uuid) {
  // Dereferenced without a check, so the caller must have seen the layer read succeed; ReadImage
  // then has always filled manifest.
  const auto& manifest = *reads.manifest;
  if (!manifest)
    return Fail(Wrapf(manifest.error(), "获取镜像Manifest数据失败: {}", manifest.error()));
  // The manifest file is written before the configuration result is looked at, so a configuration
  // failure returns with the manifest file already stored.
  if (auto r = artifact::CreateArtifactFile(sha256, Base64Encode(*manifest),
                                            artifact::kFileManifest, manifest_uuid);
      !r)
    return Fail(Wrapf(r.error(), "创建镜像Manifest文件失败: {}", r.error()));
  // Set for certain here, because the manifest read was found good above.
  const auto& config = *reads.config;
  if (!config) return Fail(Wrapf(config.error(), "获取镜像Config数据失败: {}", config.error()));
  if (auto r = artifact::CreateArtifactFile(sha256, Base64Encode(*config), artifact::kFileConfig,
                                            config_uuid);
      !r)
    return Fail(Wrapf(r.error(), "创建镜像Config文件失败: {}", r.error()));
  return {};
}

// What recording one detail gave, for the message and the parent lookup.
struct DetailOutcome {
  bool recorded = false;  // it had stored files and was recorded
  bool created = false;   // its artifact rows were written
  std::vector<std::string> layers;
  std::string arch_name;
  std::string failure;  // the task's text when a registry read or metadata file failed
};

// One built architecture: its image read from the registry (without a client, no reads), its
// manifest and configuration stored as files, and its artifact rows.
DetailOutcome RecordDetail(const TaskStatusSubData& detail, const TaskDAO& task,
                           const build::BuildDAO& build, const std::string& manifest_sha256,
                           const std::shared_ptr<rc::Client>& client) {
  // Failures do not stop the work or leave as errors. They are logged and kept in the outcome, and
  // the artifact row is still attempted with whatever fields were obtained. Several calls may run
  // at once, so this touches only its own outcome and reads the shared arguments.
  DetailOutcome out;
  auto files = artifact::GetFileListBySha256(detail.Sha256);
  // A failed lookup and an empty list end alike: recorded stays false and dealTaskFinishImpl skips
  // the outcome.
  if (!files || files->empty()) return out;
  out.recorded = true;
  std::optional<ImageReads> image;
  // The client is null when the status is not a success or the registry could not be reached. The
  // row then gets its file UUIDs but no layers, manifest or configuration.
  if (client)
    image =
        ReadImage(*client, {build.ImageProject, build.ImageRepo, build.ImageTag, detail.Sha256});
  std::string manifest_uuid, config_uuid;
  if (image) {
    const auto& ids = *image->layers;
    if (!ids) {
      L().Errorf("获取镜像Layers层摘要信息失败：{}", ids.error());
      out.failure = "任务接收状态成功，查询镜像仓库Layer层数据失败，变更状态为错误";
    } else {
      out.layers = *ids;
      // An image whose manifest cannot be read has no metadata to read either; its failure
      // stays the layer failure above.
      std::string m = GenerateUUID(), c = GenerateUUID();
      if (auto r = storeManifestAndConfig(*image, detail.Sha256, m, c); !r) {
        L().Errorf("创建制品详情数据失败：{}", r.error());
        out.failure = "任务接收状态成功，查询镜像仓库镜像元数据失败，变更状态为错误";
      } else {
        // Copied only after both files are stored, so the artifact row never carries one of these
        // UUIDs without the other.
        manifest_uuid = m;
        config_uuid = c;
      }
    }
  }
  artifact::ArtifactDetailDAO record;
  record.Architecture = ArchName(detail.Arch);
  record.LayerIDs = out.layers;
  for (const auto& f : *files) {
    // The range check guards the index into kFileFields. Type 3 sets ImageDataUUID, for example,
    // while type 0 would reach the null entry and type 6 would run past the end. Manifest and
    // configuration UUIDs are set separately below. If two files share a type, the later one in
    // the list wins.
    if (f.Type >= artifact::kFileScanReport && f.Type <= artifact::kFileTestReport)
      record.*kFileFields[f.Type] = f.UUID;
    else
      L().Errorf("未知文件类型：{}", f.Type);
  }
  record.ImageManifestUUID = manifest_uuid;
  record.ImageConfigUUID = config_uuid;
  out.arch_name = record.Architecture;
  if (auto r =
          artifact::CreateArtifact(detail.Sha256, task.UUID, manifest_sha256, std::move(record));
      !r) {
    // created stays false, which keeps this detail out of the parent lookup.
    L().Errorf("创建{}架构制品失败: {}", out.arch_name, r.error());
    return out;
  }
  out.created = true;
  return out;
}

}  // namespace

// Works on sets of types for each detail and stops at the first incomplete one. With "1,2"
// announced and types 1 and 3 stored, present is 1 against 2 announced, so the answer is false. A
// message without details is complete.
bool checkArchiveFinish(const TaskStatusMsg& msg) {
  for (const auto& detail : msg.Data.Details) {
    std::string bad;
    auto types = ParseAnnouncedTypes(detail.Files, &bad);
    if (!types) {
      L().Errorf("状态消息格式错误！无法转换 {} 为整数: {}", ci::QuoteString(bad), types.error());
      continue;
    }
    const std::set<int>& announced = *types;
    auto files = artifact::GetFileListBySha256(detail.Sha256);
    if (!files) {
      L().Errorf("获取文件列表失败: {}", files.error());
      return false;
    }
    std::set<int> stored;
    // A set, so several files of one type count once, and stored types that were not announced do
    // not affect the result.
    for (const auto& f : *files) stored.insert(f.Type);
    size_t present = 0;
    for (int type : announced) present += stored.contains(type) ? 1 : 0;
    if (present != announced.size()) {
      L().Debugf("应收文件：{}，实收文件：{}", announced.size(), present);
      return false;
    }
  }
  return true;
}

// Takes the message by value because recording edits it. A missing task or build ends the work
// before anything is written.
void dealTaskFinish(const FinishContext& ctx, TaskStatusMsg msg) {
  auto task = GetTaskByUUID(msg.TaskID);
  if (!task) {
    L().Error("任务不存在，无法更新状态");
    return;
  }
  auto build = build::GetBuildByID(task->BuildID);
  // A row with ID 0 stands for "not found" and is turned into an error, so the one check below
  // covers both cases.
  if (build && build->ID == 0) build = Fail(RecordNotFound());
  if (!build) {
    L().Errorf("获取构建信息失败: {}", build.error());
    return;
  }
  if (auto r = dealTaskFinishImpl(ctx, msg, *task, *build); !r) {
    // The text is built before Status is overwritten, so it names the status being processed when
    // the failure came. A text already in the message is kept.
    if (msg.Message.empty())
      msg.Message = fmt::format("任务接收状态为{}，但处理失败，变更状态为错误", msg.Status);
    msg.Status = kStatusError;
    L().Errorf("任务 {} 处理状态失败，强制变更状态为错误：{}", msg.TaskID, r.error());
  }
  // The time-out check has written the status and run the follow-up already.
  if (msg.Message == kTimeoutMessage) return;
  // A failed write is only logged, and the post-processing still runs. The order matters: the
  // pending rebuild below may start a new task for the same build, so this one should be final by
  // then.
  if (auto r =
          updateTaskStatus(msg.TaskID, msg.Status, msg.Message, msg.TestResult, msg.SignSuccess);
      !r)
    L().Errorf("任务 {} 更新状态失败:{}", msg.TaskID, r.error());
  handleTaskPostProcessing(ctx, msg, *task, *build);
}

Result<void> dealTaskFinishImpl(const FinishContext& ctx, TaskStatusMsg& msg, const TaskDAO& task,
                                const build::BuildDAO& build) {
  // A manifest list cannot be made without its digest. Downgrading here, before the client is
  // created, also means no registry reads are made, while the details are still recorded from
  // their stored files.
  if (msg.Status == kStatusSuccess && msg.Data.ManifestSha256.empty()) {
    L().Warnf("任务 {} 状态成功，但无ManifestSha256，变更状态为错误", msg.TaskID);
    msg.Status = kStatusError;
    msg.Message = "任务接收状态成功，但无Manifest清单信息，变更状态为错误";
  }
  std::shared_ptr<rc::Client> client;
  if (msg.Status == kStatusSuccess) {
    // A failure leaves client null instead of returning. It becomes an error status further down,
    // once a detail has actually been recorded.
    if (auto c = getRegistryClient(ctx)) client = std::move(*c);
  }
  // The details are independent (each its own image and rows): they are recorded at once, the
  // first here and the others on ctx.run_detail's threads, and their outcomes are applied to the
  // message in detail order, as when they were recorded one after the other.
  const auto& details = msg.Data.Details;
  std::vector<std::future<DetailOutcome>> others;
  // The other details use this frame's values: they are waited for however it is left.
  struct WaitAll {
    std::vector<std::future<DetailOutcome>>& jobs;
    ~WaitAll() {
      for (auto& j : jobs)
        if (j.valid()) j.wait();
    }
  } wait_all{others};
  for (size_t i = 1; i < details.size(); ++i) {
    // std::function needs a copyable target and packaged_task can only be moved, hence the
    // shared_ptr. The index is captured by value because the loop changes it while jobs may be
    // running.
    auto job = std::make_shared<std::packaged_task<DetailOutcome()>>(
        [&, i] { return RecordDetail(details[i], task, build, msg.Data.ManifestSha256, client); });
    others.push_back(job->get_future());
    // With three details, 1 and 2 are offered to other threads and 0 runs here afterwards. A
    // refused job runs at once on this thread. run_detail must not return false for a job it has
    // run, since a packaged_task can run only once.
    if (!ctx.run_detail || !ctx.run_detail([job] { (*job)(); })) (*job)();
  }
  std::vector<DetailOutcome> outcomes;
  if (!details.empty())
    outcomes.push_back(RecordDetail(details[0], task, build, msg.Data.ManifestSha256, client));
  // Detail 0 was pushed first and the futures follow in index order, so outcomes[i] belongs to
  // details[i] whichever job finished first.
  for (auto& f : others) outcomes.push_back(f.get());

  std::string parent;
  for (const auto& o : outcomes) {
    if (!o.recorded) continue;
    // If several details failed, the text of the last one stays. The missing-client text is set at
    // most once, because it needs a status that is still a success and then changes it.
    if (!o.failure.empty()) {
      msg.Status = kStatusError;
      msg.Message = o.failure;
    } else if (!client && msg.Status == kStatusSuccess) {
      msg.Status = kStatusError;
      msg.Message = "镜像构建成功，但因连接镜像仓库失败导致部分字段缺失，变更状态为错误";
    }
    // The first written detail with more than one layer and a non-empty lookup result supplies the
    // parent. If detail 0 has one layer and detail 1 has five, detail 1 is asked. A failed lookup
    // is logged and the next detail is tried.
    if (o.created && parent.empty() && o.layers.size() > 1) {
      auto p = artifact::GetParentSHA256(o.layers, o.arch_name);
      if (!p)
        L().Errorf("获取上游镜像SHA256失败: {}", p.error());
      else
        parent = *p;
    }
  }
  // Looked at again because the loop may have downgraded the status. A downgrade returns success,
  // so dealTaskFinish keeps the text chosen here instead of handling it as a failure.
  if (msg.Status == kStatusSuccess)
    return manifest_list::CreateManifestList(task, &build, msg.Data.ManifestSha256, parent);
  return {};
}

Result<std::unique_ptr<rc::Client>> getRegistryClient(const FinishContext& ctx) {
  auto row = registry::GetCurrentRegistryWithPassword();
  if (!row) {
    L().Errorf("获取镜像仓库信息失败: {}", row.error());
    return Fail("获取镜像仓库信息失败");
  }
  if (!ctx.registry_clients) {
    L().Errorf("实例化 registry client 失败: {}", "未配置镜像仓库客户端");
    return Fail("未配置镜像仓库客户端");
  }
  // The last value is the inverse of SSLVerify: a registry with verification on passes false.
  auto client = ctx.registry_clients->NewClient(
      {RemoveHTTPProtocol(row->URL), row->Username, row->Password, !row->SSLVerify});
  if (!client) {
    L().Errorf("实例化 registry client 失败: {}", client.error());
    return Fail(client.error());
  }
  return std::move(*client);
}

Result<std::vector<std::string>> getImageLayerIDs(rc::Client& client, const rc::ImageInfo& image) {
  auto manifest = client.GetImageManifest(image);
  if (!manifest)
    return Fail(Wrapf(manifest.error(), "获取镜像Manifest信息失败: {}", manifest.error()));
  // Repeated digests are kept, so the size is the number of layers, which the parent lookup
  // compares with 1.
  std::vector<std::string> out;
  for (const auto& layer : manifest->Layers) out.push_back(layer.Digest);
  return out;
}

// Each step logs its own failure and lets the next one run. Both callers try to write the final
// status before calling this.
void handleTaskPostProcessing(const FinishContext& ctx, const TaskStatusMsg& msg,
                              const TaskDAO& task, const build::BuildDAO& build) {
  // If the lookup fails, trigger stays default-constructed and the steps below go on with it.
  user::User trigger;
  if (auto u = user::GetUserByUUID(task.TriggerID, true))
    trigger = std::move(*u);
  else
    L().Errorf("任务[{}]获取触发用户信息失败(uuid={}): {}", task.UUID, task.TriggerID, u.error());

  // The other half of triggerAutoBuildIfNeeded: a build that was busy then was flagged, and the
  // flag is acted on when its own task ends, whatever the final status. The flag is cleared
  // whether or not the new task started, so one flag gives one attempt.
  if (build.EnableAutoBuild && IsFinal(msg.Status)) {
    auto need = build::GetNeedRebuildByID(build.ID);
    if (!need) {
      L().Errorf("任务[{}]检查是否需要重新构建失败(build_id={}): {}", task.UUID, build.ID,
                 need.error());
    } else if (*need) {
      if (auto r = CreateTask(build.ID, trigger); !r)
        L().Errorf("任务[{}]触发自动构建失败(build_id={}): {}", task.UUID, build.ID, r.error());
      if (auto r = build::UpdateNeedRebuild(build.ID, false); !r)
        L().Errorf("任务[{}]更新是否需要重新构建字段失败(build_id={}): {}", task.UUID, build.ID,
                   r.error());
    }
  }

  switch (msg.Status) {
    case kStatusSuccess:
      if (auto r = onWebHook(ctx, task.UUID, kStatusSuccess, msg.Message, kEventTaskSuccess); !r)
        L().Warnf("任务[{}]成功状态推送失败: {}", task.UUID, r.error());
      // The result is dropped because triggerAutoBuildIfNeeded has logged its failures. Only base
      // builds lead to further builds, so an application build does not start a chain.
      if (build.BuildType == build::kBuildTypeBase) (void)triggerAutoBuildIfNeeded(build, trigger);
      if (build.EnableAutoDelete) (void)manifest_list::TriggerAutoDeleteIfNeeded(build);
      break;
    case kStatusFailure:
      if (auto r = onWebHook(ctx, task.UUID, kStatusFailure, msg.Message, kEventTaskFailure); !r)
        L().Warnf("任务[{}]失败状态推送失败: {}", task.UUID, r.error());
      break;
    case kStatusError:
      if (auto r = onWebHook(ctx, task.UUID, kStatusError, msg.Message, kEventTaskError); !r)
        L().Warnf("任务[{}]错误状态推送失败: {}", task.UUID, r.error());
      break;
    default:
      break;
  }
}

// Fails only when the list of builds cannot be read. One build that cannot be started is logged or
// flagged and the rest still get their turn.
Result<void> triggerAutoBuildIfNeeded(const build::BuildDAO& base, const user::User& u) {
  auto ids = build::GetAutoBuildEnabledIDsByBuildID(base.ID, build::kBuildTypeApp);
  if (!ids) {
    auto e =
        Wrapf(ids.error(), "获取自动构建应用列表失败: {} (base_build_id={})", ids.error(), base.ID);
    L().Error(e.message());
    return Fail(e);
  }
  if (ids->empty()) {
    L().Debugf("没有需要自动构建的应用镜像(base_build_id={})", base.ID);
    return {};
  }
  for (int64_t id : *ids) {
    auto r = CreateTask(id, u);
    if (r) {
      L().Debugf("成功触发应用镜像自动构建(build_id={})", id);
    } else if (r.error().Has(kRunningTaskTag)) {
      // The build already has a task running. The flag defers the rebuild until
      // handleTaskPostProcessing sees that task end.
      if (auto f = build::UpdateNeedRebuild(id, true); !f)
        L().Errorf("应用镜像自动构建失败(build_id={}): {}", id, f.error());
    } else {
      L().Errorf("应用镜像自动构建失败(build_id={}): {}", id, r.error());
    }
  }
  return {};
}

// Reads the task and build again by UUID instead of taking the caller's copies. Creator and
// trigger must both be found, otherwise no event is sent.
Result<void> onWebHook(const FinishContext& ctx, const std::string& task_uuid, int status,
                       const std::string& message, const std::string& event_type) {
  auto task = GetTaskByUUID(task_uuid);
  if (!task) return {};
  auto build = build::GetBuildByID(task->BuildID);
  if (build && build->ID == 0) build = Fail(RecordNotFound());
  if (!build) {
    L().Errorf("获取构建信息错误: {}", build.error());
    return Fail(build.error());
  }
  auto creator = user::GetUserByUUID(build->CreatorUUID, true);
  if (!creator) {
    L().Errorf("获取镜像信息错误: {}", creator.error());
    return Fail(creator.error());
  }
  auto trigger = user::GetUserByUUID(task->TriggerID, true);
  if (!trigger) {
    L().Errorf("获取镜像构建信息错误: {}", trigger.error());
    return Fail(trigger.error());
  }
  std::string pull_url, repo_digest;
  // Other statuses leave both references empty. For host H, project p, repo r, tag t and digest d,
  // a success gives H/p/r:t and H/p/r@sha256:d. The digest comes from the manifest-list row, so
  // that row must be written before this runs.
  if (status == kStatusSuccess) {
    auto reg = registry::GetCurrentRegistry();
    if (!reg) {
      L().Error("获取镜像仓库信息失败");
      return Fail("获取镜像仓库信息失败");
    }
    std::string host = RemoveHTTPProtocol(reg->URL);
    std::string repo = host + "/" + build->ImageProject + "/" + build->ImageRepo;
    pull_url = repo + ":" + build->ImageTag;
    auto ml = manifest_list::GetManifestListByTaskUUID(task_uuid);
    if (!ml) return Fail(ml.error());
    repo_digest = repo + "@sha256:" + ml->Sha256;
  }
  WebhookEvent event;
  event.ID = task_uuid;
  event.Type = event_type;
  WebhookPayload& p = event.Payload;
  p.BuildName = build->BuildName;
  p.BuildCreator = creator->Name;
  p.SupportArches = build->Architectures;
  p.ImageProject = build->ImageProject;
  p.ImageRepo = build->ImageRepo;
  p.ImageTag = build->ImageTag;
  p.ImagePullUrl = pull_url;
  p.TaskID = task_uuid;
  p.TaskStatus = status;
  p.TaskMessage = message;
  p.ImageRepoDigest = repo_digest;
  p.BuildTime = task->CreatedAt;
  p.ImageTrigger = trigger->Name;
  Push(ctx, std::move(event));
  return {};
}

Result<void> checkTimeoutTasks(const FinishContext& ctx) {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  // Computed once, so all batches share one limit: a run starting at 12:00 takes tasks last
  // updated around 11:00 or earlier.
  const TimePoint cutoff = ctx.clock->Now() - kTimeoutLimit;
  int64_t last_id = 0;
  while (true) {
    auto rows = StoreFindTimedOutTasks(*d, cutoff, last_id, kTimeoutBatch);
    if (!rows) {
      L().Errorf("获取超时任务列表失败: {}", rows.error());
      return Fail(Wrapf(rows.error(), "分页查询失败: {}", rows.error()));
    }
    if (rows->empty()) return {};
    for (const auto& t : *rows) {
      // A failed write is only logged, and the task still gets its follow-up in this run.
      if (auto r = updateTaskStatus(t.UUID, kStatusError, kTimeoutMessage, "", ""); !r)
        L().Errorf("任务 {} 更新状态失败:{}", t.UUID, r.error());
      auto build = build::GetBuildByID(t.BuildID);
      if (build && build->ID == 0) build = Fail(RecordNotFound());
      if (!build) {
        L().Errorf("任务超时，获取构建信息失败: {}", build.error());
        // The error status has been attempted by now; only the follow-up, which needs the build,
        // is skipped.
        continue;
      }
      TaskStatusMsg msg;
      msg.TaskID = t.UUID;
      msg.Status = kStatusError;
      msg.Message = kTimeoutMessage;
      handleTaskPostProcessing(ctx, msg, t, *build);
    }
    // Moves past the whole batch even when some updates failed. Those rows would still match the
    // query, and without this step the loop would fetch them again and never end.
    last_id = rows->back().ID;
  }
}

}  // namespace tamri::task
