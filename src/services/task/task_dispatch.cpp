// The CI parameter set of a task and the dispatch pool.
#include "services/task/task_dispatch.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/config.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/util.h"
#include "services/customconfig/customconfig_service.h"
#include "services/imagesign/imagesign_service.h"
#include "services/registry/registry_service.h"

namespace tamri::task {
namespace {

const Log& L() {
  static const Log log = NewLogger("task");
  return log;
}

// Gives the two known keys fixed places in front; every other key shares rank 2 and is ordered by
// its text.
int KeyRank(const std::string& k) {
  if (k == "amd64") return 0;
  if (k == "arm64") return 1;
  return 2;
}

// The returned names are compared as text by the assembly, the checks and DispatchParams, so a
// changed name must be changed there as well. "unknown" makes the assembly fail.
const char* BuildTypeName(int type) {
  if (type == build::kBuildTypeBase) return "baseimage";
  if (type == build::kBuildTypeApp) return "appimage";
  return "unknown";
}

const char* Bool(bool v) { return v ? "true" : "false"; }

}  // namespace

// The text comparison settles equal ranks. Without it the map would treat two different keys of
// rank 2 as the same key and keep only one.
bool ArchKeyOrder::operator()(const std::string& a, const std::string& b) const {
  int ra = KeyRank(a), rb = KeyRank(b);
  if (ra != rb) return ra < rb;
  return a < b;
}

RepoSections genSingleRepoConf(const repo::Repo& source, int p) {
  // The value carries its own second line: with checking on, the placeholder expands to "1", a
  // line break and the gpgkey entry, so the key line appears only when it is needed.
  std::string gpgcheck = source.GPGCheck ? "1\ngpgkey = " + source.GPGKey : "0";
  RepoSections out;
  for (const auto& item : source.URLs) {
    std::string key;
    if (item.Architecture == "x86_64")
      key = "amd64";
    else if (item.Architecture == "aarch64")
      key = "arm64";
    // A source yields at most one section per key; a later item with the same key replaces the
    // earlier one. Package managers such as dnf prefer the lower priority number, so sources
    // listed first win.
    out[key] = fmt::format(
        "[{}]\nname = {}\nbaseurl = {}\ngpgcheck = {}\nenabled = {}\nsslverify = {}\npriority= "
        "{}\n",
        source.RepoID, source.RepoName, item.URL, gpgcheck, 1, source.SSLVerify ? 1 : 0, p);
  }
  return out;
}

// New text goes after the old, so sources keep their order within a key. A section already ends
// with a line break, so the two added here leave two empty lines between sections.
void MergeRepoSections(RepoSections& into, const RepoSections& more) {
  for (const auto& [key, text] : more) {
    auto it = into.find(key);
    if (it == into.end())
      into.emplace(key, text);
    else
      it->second += "\n\n" + text;
  }
}

std::string RepoFileDocument(const RepoSections& sections) {
  std::string out = "---\n";
  for (const auto& [key, text] : sections) {
    out += key + ": |\n";
    // Every line is indented by two spaces because YAML ends a literal block at the first less
    // indented text. Trimming first removes the final line break, which would otherwise add an
    // empty line at the end.
    for (const auto& line : Split(TrimSpace(text), '\n')) out += "  " + line + "\n";
  }
  return out;
}

Result<TaskDispatchData> assembleTaskDispatchData(const build::BuildDAO& b) {
  // Only the first registry of the list is used, hence a page of one item.
  auto registries = registry::GetRegistryList(1, 1);
  if (!registries) {
    L().Errorf("获取仓库信息错误: {}", registries.error());
    return Fail("获取镜像仓库信息错误");
  }
  if (registries->items.empty()) {
    L().Error("获取仓库信息错误: 未配置镜像仓库");
    return Fail("获取镜像仓库信息错误");
  }
  const registry::RegistryDAO& reg = registries->items.front();
  TaskDispatchData data;
  data.Repository = RemoveHTTPProtocol(reg.URL);
  data.ProjectDefault = reg.PublishProject;
  // Without a test project of its own, a registry uses its publish project for both.
  data.ProjectTest = reg.TestProject.empty() ? reg.PublishProject : reg.TestProject;
  data.RegSSLVerify = reg.SSLVerify;
  data.HarborCredentialID = reg.AuthSecretName;
  data.ImageName = b.ImageRepo;
  data.ImageTag = b.ImageTag;
  data.SyncLatest = b.SyncLatest;
  data.BuildType = BuildTypeName(b.BuildType);

  auto signing = imagesign::SigningAvailable();
  if (!signing) {
    L().Errorf("获取签名状态失败: {}", signing.error());
    return Fail("获取签名状态失败");
  }
  // An empty key name tells the CI parameters that signing is not available; a failed status query
  // stops the assembly instead of passing for "unavailable".
  data.CosignKeyName = *signing ? imagesign::SignKeyName() : "";

  const Config& cfg = GetConfig();
  // The broker settings are optional; without them the three fields stay empty and are still sent.
  if (cfg.MQ) {
    data.MQNameservers = cfg.MQ->NameServers;
    data.MQAccessKey = cfg.MQ->AccessKey;
    data.MQSecretKey = cfg.MQ->SecretKey;
  }

  std::vector<std::string> archs;
  // Translates machine names to image platform names, so " x86_64" and "aarch64" become
  // "amd64,arm64". One unknown name fails the whole build rather than being skipped.
  for (const auto& a : b.Architectures) {
    std::string arch = TrimSpace(a);
    if (arch == "x86_64")
      archs.push_back("amd64");
    else if (arch == "aarch64")
      archs.push_back("arm64");
    else
      return Fail("无效的架构列表");
  }
  data.ArchList = Join(archs, ",");

  if (data.BuildType == std::string("appimage")) {
    data.AppDockerfileContent = b.BuildContent;
    return data;
  }
  if (data.BuildType == std::string("baseimage")) {
    if (auto r = assembleBaseImageDispatchData(b, data); !r) return Fail(r.error());
    return data;
  }
  return Fail(fmt::format("构建模版中存在无效的构建类型:{}", data.BuildType));
}

Result<void> assembleBaseImageDispatchData(const build::BuildDAO& b, TaskDispatchData& data) {
  data.BaseConfigFileContent = b.BuildContent;
  customconfig::BaseImageCustomization custom = customconfig::GetBaseImageCustomization();
  data.BaseAddLogo = custom.AddLogo;
  data.BaseReleaseInfoContent = custom.ReleaseInfoContent;
  RepoSections sections;
  int p = 0;
  // The position in the list, counted from 1, becomes the priority of the source. One source that
  // can't be loaded fails the assembly, since the build would otherwise run with fewer
  // repositories than configured; the cause goes to the log and the caller gets a general message.
  for (int64_t id : b.RpmRepoID) {
    ++p;
    auto source = repo::GetRepo(id);
    if (!source) {
      L().Errorf("获取软件源信息错误: {}", source.error());
      return Fail("构建模版配置软件源不可用，请重新创建构建模版");
    }
    MergeRepoSections(sections, genSingleRepoConf(*source, p));
  }
  data.BaseRepoFileContent = RepoFileDocument(sections);
  return {};
}

Result<void> validateDispatchData(const TaskDispatchData& data) {
  const bool base = data.BuildType == "baseimage";
  const bool app = data.BuildType == "appimage";
  if (!base && !app) return Fail("无效的构建类型，必须为 baseimage 或 appimage");
  if (data.Repository.empty()) return Fail("镜像仓库地址不能为空");
  if (data.ProjectDefault.empty()) return Fail("正式环境项目名称不能为空");
  if (data.ImageName.empty()) return Fail("镜像名称不能为空");
  if (data.ImageTag.empty()) return Fail("镜像标签不能为空");
  // A space, tab or line break anywhere in the tag is refused, also at its ends, since nothing
  // here trims it.
  if (data.ImageTag.find_first_of(" \t\n\r") != std::string::npos)
    return Fail("镜像标签包含非法空白字符");
  if (base && data.BaseConfigFileContent.empty()) return Fail("基础镜像必须提供配置文件内容");
  if (app && data.AppDockerfileContent.empty()) return Fail("应用镜像必须提供 Dockerfile 内容");
  if (base && data.BaseRepoFileContent.empty()) return Fail("无效的软件源配置");
  if (data.HarborCredentialID.empty()) return Fail("必须指定 Harbor 认证凭据");
  return {};
}

// The keys are the parameter names of the CI job and must match it exactly, including their mixed
// spelling. BUILD_CONFIG_CONTENT serves both build types: the configuration file for a base image,
// the Dockerfile for an application image.
std::map<std::string, std::string> DispatchParams(const TaskDispatchData& data) {
  const bool base = data.BuildType == "baseimage";
  std::map<std::string, std::string> p = {
      {"BUILD_TYPE", data.BuildType},
      {"REPOSITORY", data.Repository},
      {"PROJECT_DEFAULT", data.ProjectDefault},
      {"PROJECT_TEST", data.ProjectTest},
      {"IMAGE_NAME", data.ImageName},
      {"IMAGE_TAG", data.ImageTag},
      {"SYNC_LATEST", Bool(data.SyncLatest)},
      {"ARCH_LIST", data.ArchList},
      {"REGISTRY_AUTH_NAME", data.HarborCredentialID},
      {"COSIGN_KEY_NAME", data.CosignKeyName},
      {"TASK_ID", data.TaskID},
      {"MQNameservers", data.MQNameservers},
      {"MQAccessKey", data.MQAccessKey},
      {"MQSecretKey", data.MQSecretKey},
      {"REG_SSL_VERIFY", Bool(data.RegSSLVerify)},
      {"BUILD_CONFIG_CONTENT", base ? data.BaseConfigFileContent : data.AppDockerfileContent},
  };
  // These keys are left out of an application build altogether, not sent empty.
  if (base) {
    p["BASE_ADD_LOGO"] = Bool(data.BaseAddLogo);
    p["BASE_RELEASE_INFO_CONTENT"] = data.BaseReleaseInfoContent;
    p["BASE_REPO_FILE_CONFIG"] = data.BaseRepoFileContent;
  }
  return p;
}

std::string getTaskJobName() {
  const char* env = std::getenv("JOB_NAME");
  if (env && *env) {
    L().Warnf("使用环境变量 JOB_NAME 指定的任务名: {}", env);
    return env;
  }
  return "container_build";
}

DispatchPool::DispatchPool(size_t threads, size_t capacity)
    : threads_(threads), capacity_(capacity) {}

// Stop joins the threads before the members they use are destroyed; after an explicit Stop this
// call does nothing.
DispatchPool::~DispatchPool() { Stop(); }

// The limit counts waiting jobs only: with 2 threads and a capacity of 4, up to 6 jobs can be held
// at once. After the push, a thread is added only if idle workers are fewer than queued jobs, so
// the first job starts one and a later job reuses it when it is free. The stopped check must come
// first, because Stop empties workers_ while busy_ may still be above zero, and the subtraction
// would wrap around.
bool DispatchPool::TrySubmit(Job job) {
  std::lock_guard lock(mu_);
  if (stopped_ || queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(job));
  // Threads start with the first dispatch and stay; at most threads_ of them.
  if (workers_.size() < threads_ && workers_.size() - busy_ < queue_.size())
    workers_.emplace_back([this](std::stop_token st) { Run(st); });
  cv_.notify_one();
  return true;
}

// Must not be called from inside a job, because the worker would then wait for itself to end.
size_t DispatchPool::Stop() {
  size_t dropped = 0;
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return 0;
    stopped_ = true;
    dropped = queue_.size();
    queue_.clear();
    // The threads are moved out under the lock but joined after it is released: a worker finishing
    // its job needs mu_ to lower busy_, so joining with the lock held would deadlock.
    workers.swap(workers_);
  }
  // Two signals are needed: stop_ reaches the jobs that are running, while the threads' own tokens
  // below wake the workers that wait for work.
  stop_.request_stop();
  for (auto& w : workers) w.request_stop();
  cv_.notify_all();
  workers.clear();  // joins
  return dropped;
}

void DispatchPool::Run(std::stop_token st) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mu_);
      // The wait returns false only when stop was requested and the queue is empty, which ends the
      // thread.
      if (!cv_.wait(lock, st, [this] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the same lock as the removal from the queue, so TrySubmit never sees a job
      // that is neither queued nor counted as running.
      ++busy_;
    }
    // Runs without the lock, so submissions and other workers go on during a long wait. A job must
    // not throw: an exception leaving a thread function terminates the process.
    job(stop_.get_token());
    std::lock_guard lock(mu_);
    --busy_;
  }
}

}  // namespace tamri::task
