#include "fakes/ci/ci_standin.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

#include "clients/registry/digest.h"
#include "core/strings.h"

namespace tamri::fakes {
namespace {

using ojson = nlohmann::ordered_json;

// A missing parameter reads as empty, so callers cannot tell the two apart.
std::string Param(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? "" : it->second;
}

std::string Hex(const std::string& digest) {
  return std::string(registry_client::DigestHex(digest));
}

// Without the floor to whole seconds, %S would print fractional digits too. The system clock is
// formatted as UTC, which the literal Z relies on.
std::string NowRfc3339() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// The rendered files of the form, as the build puts them into the image.
std::map<std::string, std::string> LayerFiles(const std::map<std::string, std::string>& params) {
  std::map<std::string, std::string> files;
  std::string content = Param(params, "BUILD_CONFIG_CONTENT");
  // An appimage gets only its Dockerfile. Other types get both configuration files even when those
  // are empty, but os-release only when it has content.
  if (Param(params, "BUILD_TYPE") == "appimage") {
    files["build/Dockerfile"] = content;
  } else {
    files["etc/build/build-config.yaml"] = content;
    files["etc/build/repo-config.yaml"] = Param(params, "BASE_REPO_FILE_CONFIG");
    if (std::string release = Param(params, "BASE_RELEASE_INFO_CONTENT"); !release.empty())
      files["etc/os-release"] = release;
    if (Param(params, "BASE_ADD_LOGO") == "true") files["etc/build/logo"] = "logo\n";
  }
  return files;
}

// The content of one output file of the architecture's image.
std::string FileContent(const CiRun& run, const BuiltImage& img, int type) {
  // Reads run.repository, and type 2 also reads run.tags, so Perform must set both before it calls
  // this.
  std::string image =
      fmt::format("{}/{}@{}", Param(run.params, "REPOSITORY"), run.repository, img.manifest_digest);
  switch (type) {
    case 1:
      return ojson{
          {"image", image}, {"arch", img.arch}, {"checks", 12}, {"findings", ojson::array()}}
          .dump(2);
    case 2:
      return fmt::format(
          "[build] task {}\n[build] type {} for {}\n[build] layer {} ({} bytes)\n"
          "[build] config {}\n[push] {}:{}\n[push] manifest {}\n[build] done\n",
          run.task_id, Param(run.params, "BUILD_TYPE"), img.arch, img.layer_digest,
          img.layer.size(), img.config_digest, run.repository, fmt::join(run.tags, ","),
          img.manifest_digest);
    case 3:
      return ojson{{"image", image},
                   {"arch", img.arch},
                   {"size", img.layer.size() + img.config.size()},
                   {"layers", {img.layer_digest}}}
          .dump(2);
    case 4: {
      // The package names of the build configuration ("- name" items), one per line.
      std::string out;
      // A "- " item counts under whatever key it stands: "  - bash" for x86_64 gives
      // "bash.x86_64".
      for (const auto& line : Split(Param(run.params, "BUILD_CONFIG_CONTENT"), '\n')) {
        std::string item = TrimSpace(line);
        if (item.starts_with("- ")) out += TrimSpace(item.substr(2)) + "." + img.arch + "\n";
      }
      return out.empty() ? "filesystem.noarch\n" : out;
    }
    case 5:
      return fmt::format("test suite for {}: 3 passed, 0 failed\n", img.arch);
    default:
      return fmt::format("file of type {}\n", type);
  }
}

std::string DefaultText(int status) {
  switch (status) {
    case 4:
      return "build failed";
    case 5:
      return "build error";
    default:
      return "";
  }
}

}  // namespace

CiStandIn::CiStandIn(CiStandInOptions options)
    : options_(std::move(options)), jenkins_(options_.jenkins) {
  // Registered before Start can be called, so no run begins without the handler. It captures this,
  // so the object must outlive the Jenkins callbacks.
  jenkins_.SetOnRunStarted([this](const JenkinsBuild& b) { OnStarted(b); });
}

CiStandIn::~CiStandIn() { Stop(); }

bool CiStandIn::Start(int port) {
  {
    std::lock_guard lock(mu_);
    // Cleared before Jenkins starts, because OnStarted drops runs while the flag is set; this also
    // allows a new Start after Stop.
    stopping_ = false;
  }
  return jenkins_.Start(port);
}

void CiStandIn::Stop() {
  jenkins_.Stop();
  // The threads are moved out under the lock but joined without it: each one needs mu_ to read and
  // write back its run, so joining while holding it would deadlock. Workers take no stop token, so
  // Stop waits until their scripts end, pauses included.
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  workers.clear();  // joins
}

void CiStandIn::SetDefaultScript(CiScript script) {
  std::lock_guard lock(mu_);
  default_script_ = std::move(script);
}
void CiStandIn::ScriptNext(CiScript script) {
  std::lock_guard lock(mu_);
  next_scripts_.push_back(std::move(script));
}
void CiStandIn::ScriptFor(const std::string& task_id, CiScript script) {
  std::lock_guard lock(mu_);
  // Stays in place for repeated runs of the task, unlike a ScriptNext entry, which serves one run.
  task_scripts_[task_id] = std::move(script);
}

std::vector<CiRun> CiStandIn::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

std::optional<CiRun> CiStandIn::RunOf(const std::string& task_id) const {
  std::lock_guard lock(mu_);
  // Gives the first run of the task, finished or not, whereas ParamsOf takes the newest.
  for (const auto& r : runs_)
    if (r.task_id == task_id) return r;
  return std::nullopt;
}

std::optional<CiRun> CiStandIn::WaitForRun(const std::string& task_id,
                                           std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<CiRun> found;
  // The predicate is tested before waiting, so an already finished run returns at once. The copy
  // is taken under the lock; on timeout found stays empty.
  cv_.wait_for(lock, limit, [&] {
    for (const auto& r : runs_) {
      if (r.task_id == task_id && r.finished) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<CiRun> CiStandIn::WaitForRuns(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] {
    return std::count_if(runs_.begin(), runs_.end(), [](const CiRun& r) { return r.finished; }) >=
           static_cast<std::ptrdiff_t>(count);
  });
  // Returns every run, unfinished ones included, and does so after a timeout too: waiting for 2
  // when 3 have started can return 3. Callers must check the flags themselves.
  return runs_;
}

void CiStandIn::OnStarted(const JenkinsBuild& build) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  CiRun run;
  run.params = build.params;
  run.task_id = Param(build.params, "TASK_ID");
  // A script for the task wins and leaves the queue untouched; then comes the oldest queued
  // script, then the default.
  if (auto it = task_scripts_.find(run.task_id); it != task_scripts_.end()) {
    run.script = it->second;
  } else if (!next_scripts_.empty()) {
    run.script = next_scripts_.front();
    next_scripts_.pop_front();
  } else {
    run.script = default_script_;
  }
  runs_.push_back(std::move(run));
  // The worker keeps an index, not a reference, because a later push_back may move the elements.
  size_t index = runs_.size() - 1;
  workers_.emplace_back([this, index] {
    CiRun copy;
    {
      std::lock_guard l(mu_);
      copy = runs_[index];
    }
    // Runs without the lock, since ProducerFor takes mu_ itself and a long build would block the
    // waiting tests. Until the write-back, runs() shows this run without images or messages.
    auto done = Perform(copy);
    std::lock_guard l(mu_);
    copy.finished = true;
    // A failed run still counts as finished, so waits end; it keeps whatever Perform had filled in
    // before the error.
    if (!done) copy.error = done.error().message();
    runs_[index] = std::move(copy);
    cv_.notify_all();
  });
}

std::shared_ptr<MqProducer> CiStandIn::ProducerFor(
    const std::map<std::string, std::string>& params) {
  MqProducerOptions o;
  o.name_servers = Param(params, "MQNameservers");
  o.access_key = Param(params, "MQAccessKey");
  o.secret_key = Param(params, "MQSecretKey");
  // Runs with the same servers and keys share one producer. The line breaks keep different splits
  // apart: "a" with "bc" does not collide with "ab" with "c".
  std::string key = o.name_servers + "\n" + o.access_key + "\n" + o.secret_key;
  std::lock_guard lock(mu_);
  auto& p = producers_[key];
  if (!p) p = std::make_shared<MqProducer>(o);
  return p;
}

Result<void> CiStandIn::Send(const std::map<std::string, std::string>& params,
                             const std::string& topic, const std::string& task_id,
                             const nlohmann::json& message) {
  auto sent = ProducerFor(params)->Send(topic, message.dump(), task_id, task_id);
  if (!sent) return Fail(sent.error());
  return {};
}

std::map<std::string, std::string> CiStandIn::ParamsOf(const std::string& task_id) const {
  std::lock_guard lock(mu_);
  // Searched from the newest, so a repeated task uses the queue settings of its latest run.
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it)
    if (it->task_id == task_id) return it->params;
  return {};
}

// The base for both statuses: Perform overwrites data and sign_success for the final one.
nlohmann::json CiStandIn::StatusMessage(const std::string& task_id, int status,
                                        const std::string& text) {
  return {{"task_id", task_id},
          {"status", status},
          {"message", text},
          {"data", {{"manifest_sha256", ""}, {"details", nlohmann::json::array()}}},
          {"sign_success", ""}};
}

// The sha256 of files made by Perform is the manifest digest of the architecture's image, not a
// hash of the content.
nlohmann::json CiStandIn::DataMessage(const std::string& task_id, const CiFile& file) {
  return {{"task_id", task_id},
          {"arch", file.arch},
          {"data_b64", Base64Encode(file.content)},
          {"data_type", file.type},
          {"sha256", file.sha256}};
}

Result<void> CiStandIn::SendStatus(const nlohmann::json& message) {
  // The message must be a JSON object. Its task_id only selects the run whose queue settings are
  // used; the message itself is sent unchanged.
  std::string task_id = message.value("task_id", "");
  auto params = ParamsOf(task_id);
  if (params.empty()) return Fail("no run for task " + task_id);
  return Send(params, options_.status_topic, task_id, message);
}

Result<void> CiStandIn::SendData(const std::string& task_id, const CiFile& file) {
  auto params = ParamsOf(task_id);
  if (params.empty()) return Fail("no run for task " + task_id);
  return Send(params, options_.data_topic, task_id, DataMessage(task_id, file));
}

Result<void> CiStandIn::Perform(CiRun& run) {
  const CiScript& script = run.script;
  auto pause = [&] {
    if (script.step_pause.count() > 0) std::this_thread::sleep_for(script.step_pause);
  };
  if (script.send_running) {
    pause();
    // Recorded before sending, so the run shows the message even when the send fails.
    run.running_message = StatusMessage(run.task_id, 2, "running");
    if (auto r = Send(run.params, options_.status_topic, run.task_id, run.running_message); !r)
      return r;
  }

  // The image of every requested architecture and the manifest list over them.
  ImageBuildInput input;
  input.files = LayerFiles(run.params);
  // Blank entries are dropped: "x86_64, ,aarch64" gives two architectures.
  for (const auto& a : Split(Param(run.params, "ARCH_LIST"), ',')) {
    std::string arch = TrimSpace(a);
    if (!arch.empty()) input.archs.push_back(arch);
  }
  // The task id and the time would make the image input differ between runs of the same form, so a
  // reproducible script leaves both out.
  if (!script.reproducible) {
    input.labels["build.task-id"] = run.task_id;
    input.created = NowRfc3339();
  }
  auto built = BuildImageSet(input);
  if (!built) return Fail(Wrapf(built.error(), "image build"));
  run.images = std::move(*built);
  run.manifest_sha256 = Hex(run.images.index_digest);
  std::string project =
      options_.project.empty() ? Param(run.params, "PROJECT_DEFAULT") : options_.project;
  run.repository = project + "/" + Param(run.params, "IMAGE_NAME");
  run.tags = {Param(run.params, "IMAGE_TAG")};
  if (Param(run.params, "SYNC_LATEST") == "true") run.tags.push_back("latest");
  for (const auto& img : run.images.images) {
    run.arch_sha256[img.arch] = Hex(img.manifest_digest);
    // Files exist for announced types only, so sent_types can narrow what is delivered but not add
    // to it.
    for (int type : script.announced_types)
      run.files.push_back({img.arch, Hex(img.manifest_digest), type, FileContent(run, img, type)});
  }
  if (script.push_images) {
    RegistryTarget target{Param(run.params, "REPOSITORY"), options_.registry_user,
                          options_.registry_password, Param(run.params, "REG_SSL_VERIFY") == "true",
                          options_.registry_plain_http};
    if (auto r = PushImageSet(target, run.repository, run.images, run.tags); !r)
      return Fail(Wrapf(r.error(), "push to {}", run.repository));
  }

  std::string announced = fmt::format("{}", fmt::join(script.announced_types, ","));
  nlohmann::json details = nlohmann::json::array();
  for (const auto& img : run.images.images)
    details.push_back(
        {{"arch", img.arch}, {"sha256", Hex(img.manifest_digest)}, {"files", announced}});
  nlohmann::json final_message;
  // A final status of 0 leaves the message null, and send_final then sends nothing: the build
  // never reports its end.
  if (script.final_status != 0) {
    final_message = StatusMessage(run.task_id, script.final_status,
                                  script.final_message.value_or(DefaultText(script.final_status)));
    final_message["data"] = {
        {"manifest_sha256", script.omit_manifest_digest ? "" : run.manifest_sha256},
        {"details", details}};
    // A text, not a boolean. Unless the script sets it, it follows whether the form names a
    // signing key.
    final_message["sign_success"] = script.sign_success.value_or(
        Param(run.params, "COSIGN_KEY_NAME").empty() ? "false" : "true");
    if (script.test_result) final_message["test_result"] = *script.test_result;
  }
  auto send_final = [&]() -> Result<void> {
    if (final_message.is_null()) return {};
    pause();
    run.final_message = final_message;
    return Send(run.params, options_.status_topic, run.task_id, final_message);
  };

  if (script.final_before_files) {
    if (auto r = send_final(); !r) return r;
  }
  // Announced 1,2 with sent 2 delivers only type 2, although the details still list both.
  const std::vector<int>& sent = script.sent_types ? *script.sent_types : script.announced_types;
  for (const auto& file : run.files) {
    if (std::find(sent.begin(), sent.end(), file.type) == sent.end()) continue;
    for (int copy = 0; copy < (script.duplicate_data ? 2 : 1); ++copy) {
      pause();
      if (auto r =
              Send(run.params, options_.data_topic, run.task_id, DataMessage(run.task_id, file));
          !r)
        return r;
    }
  }
  // Reached only when every data message went out; a failed send returns earlier, without a final
  // status.
  if (!script.final_before_files) {
    if (auto r = send_final(); !r) return r;
  }
  return {};
}

}  // namespace tamri::fakes
