#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "fakes/ci/fake_jenkins.h"
#include "fakes/ci/image_builder.h"
#include "fakes/ci/mq_producer.h"

namespace tamri::fakes {

// What one run of the build job does. The defaults are a successful build of every requested
// architecture that reports all five file types.
struct CiScript {
  bool send_running = true;
  // 3 success, 4 failure, 5 error; 0 sends no final message.
  int final_status = 3;
  // Text of the final message; default "" for 3, "build failed" for 4, "build error" for 5.
  std::optional<std::string> final_message;
  // false: nothing reaches the registry, the messages still name the digests.
  bool push_images = true;
  // The final message leaves "manifest_sha256" empty.
  bool omit_manifest_digest = false;
  // File types announced in every detail's "files" and sent as data messages.
  std::vector<int> announced_types = {1, 2, 3, 4, 5};
  // The types actually sent; nullopt sends the announced ones.
  std::optional<std::vector<int>> sent_types;
  // The final message goes out before the data messages.
  bool final_before_files = false;
  // Every data message is sent twice.
  bool duplicate_data = false;
  // The image depends only on the build's inputs (an identical rebuild gives the same
  // digests); otherwise every run gets its own images, as real builds do.
  bool reproducible = false;
  // "sign_success"; default "true" when a signing key name was passed, else "false".
  std::optional<std::string> sign_success;
  // "test_result"; absent by default.
  std::optional<std::string> test_result;
  // Pause before each message.
  std::chrono::milliseconds step_pause{0};
};

// One output file of a run.
struct CiFile {
  std::string arch;    // "amd64" / "arm64"
  std::string sha256;  // bare hexadecimal digest of the architecture's image manifest
  int type = 0;        // 1..5
  std::string content;
};

// One run as the stand-in performed it.
struct CiRun {
  std::string task_id;
  std::map<std::string, std::string> params;  // the form of buildWithParameters
  CiScript script;
  std::string repository;         // "project/name" pushed to
  std::vector<std::string> tags;  // IMAGE_TAG, plus "latest" with SYNC_LATEST
  BuiltImageSet images;
  std::string manifest_sha256;                     // bare hex of the manifest list
  std::map<std::string, std::string> arch_sha256;  // arch -> bare hex of its image manifest
  std::vector<CiFile> files;       // every announced file (also those the script did not send)
  nlohmann::json running_message;  // as sent (null when not sent)
  nlohmann::json final_message;    // as sent (null when not sent)
  bool finished = false;           // everything scripted has been done (or failed)
  std::string error;               // why the run stopped early; empty when it did not
};

struct CiStandInOptions {
  FakeJenkinsOptions jenkins;
  // Topics agreed with the service (rocketmq.statusTopic and rocketmq.dataTopic).
  std::string status_topic = "status";
  std::string data_topic = "data";
  // The registry log-in the job's registry secret holds.
  std::string registry_user;
  std::string registry_password;
  // Project pushed to; empty: PROJECT_DEFAULT of the run.
  std::string project;
  // http:// instead of https:// towards the registry.
  bool registry_plain_http = false;
};

// A stand-in for the CI server and its build job: the fake Jenkins API, and for every started
// run the job's work: "running", a small real image per requested architecture built from the
// rendered files of the form, pushed with its manifest list to the registry named by the form,
// the data messages of the announced types and the final status message with the real digests,
// sent to the broker named by the form over the RocketMQ remoting protocol.
class CiStandIn {
 public:
  explicit CiStandIn(CiStandInOptions options = {});
  ~CiStandIn();
  CiStandIn(const CiStandIn&) = delete;
  CiStandIn& operator=(const CiStandIn&) = delete;

  bool Start(int port = 0);
  void Stop();
  FakeJenkins& jenkins() { return jenkins_; }
  std::string url() const { return jenkins_.url(); }
  int port() const { return jenkins_.port(); }

  // The script of every run without one of its own.
  void SetDefaultScript(CiScript script);
  // Scripts for the next runs, first in first used.
  void ScriptNext(CiScript script);
  // The script of the run of this task (takes precedence over ScriptNext).
  void ScriptFor(const std::string& task_id, CiScript script);

  std::vector<CiRun> runs() const;
  std::optional<CiRun> RunOf(const std::string& task_id) const;
  // Waits until the run of the task has finished its script.
  std::optional<CiRun> WaitForRun(const std::string& task_id,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until `count` runs have finished; returns them in start order.
  std::vector<CiRun> WaitForRuns(size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Sends messages of one's own through the broker of the task's run (a late "running", a file
  // sent afterwards, a duplicate). The task must have a run.
  Result<void> SendStatus(const nlohmann::json& message);
  Result<void> SendData(const std::string& task_id, const CiFile& file);

  static nlohmann::json StatusMessage(const std::string& task_id, int status,
                                      const std::string& text);
  static nlohmann::json DataMessage(const std::string& task_id, const CiFile& file);

 private:
  void OnStarted(const JenkinsBuild& build);
  void Execute(std::string task_id);
  Result<void> Perform(CiRun& run);
  std::shared_ptr<MqProducer> ProducerFor(const std::map<std::string, std::string>& params);
  Result<void> Send(const std::map<std::string, std::string>& params, const std::string& topic,
                    const std::string& task_id, const nlohmann::json& message);
  std::map<std::string, std::string> ParamsOf(const std::string& task_id) const;

  CiStandInOptions options_;
  FakeJenkins jenkins_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  CiScript default_script_;
  std::deque<CiScript> next_scripts_;
  std::map<std::string, CiScript> task_scripts_;
  std::vector<CiRun> runs_;
  std::map<std::string, std::shared_ptr<MqProducer>> producers_;
  std::vector<std::jthread> workers_;
  bool stopping_ = false;
};

}  // namespace tamri::fakes
