// The CI parameter set of a task: its assembly from the build, the registry, the signing state,
// the custom settings and the software sources; its checks; the form fields of the CI job; and
// the bounded pool that hands tasks to the CI job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "clients/ci/build_trigger.h"
#include "core/error.h"
#include "services/build/build_service.h"
#include "services/repo/repo_service.h"

namespace tamri::task {

// The parameter set of one CI run.
struct TaskDispatchData {
  std::string Repository;
  std::string ProjectDefault;
  std::string ProjectTest;
  std::string ImageName;
  std::string ImageTag;
  std::string BaseConfigFileContent;
  std::string AppDockerfileContent;
  bool RegSSLVerify = false;
  std::string TaskID;
  std::string BuildType;
  bool SyncLatest = false;
  std::string ArchList;
  std::string BaseRepoFileContent;
  bool BaseAddLogo = false;
  std::string BaseReleaseInfoContent;
  std::string HarborCredentialID;
  std::string CosignKeyName;
  std::string MQNameservers;
  std::string MQAccessKey;
  std::string MQSecretKey;
};

// Architecture keys of the software-source document: "amd64", then "arm64", then the rest.
struct ArchKeyOrder {
  bool operator()(const std::string& a, const std::string& b) const;
};
using RepoSections = std::map<std::string, std::string, ArchKeyOrder>;

// The sections of one software source at position `p` (from 1), by architecture key.
RepoSections genSingleRepoConf(const repo::Repo& source, int p);
// Adds `more` to `into`: a key seen before gets the old text, a blank line and the new text.
void MergeRepoSections(RepoSections& into, const RepoSections& more);
// The software-source document: "---", then per key a literal block of its sections.
std::string RepoFileDocument(const RepoSections& sections);

// The parameter set of the build (without TaskID).
Result<TaskDispatchData> assembleTaskDispatchData(const build::BuildDAO& b);
Result<void> assembleBaseImageDispatchData(const build::BuildDAO& b, TaskDispatchData& data);
// The ordered checks of a parameter set; the first failure wins.
Result<void> validateDispatchData(const TaskDispatchData& data);
// The form fields of the CI job. The map carries the broker secret key: never log it.
std::map<std::string, std::string> DispatchParams(const TaskDispatchData& data);
// JOB_NAME when set and non-empty, else "container_build".
std::string getTaskJobName();

// A fixed set of threads that hand tasks to the CI job, each waiting until Jenkins starts the
// run, fed from a bounded queue. Stop ends every wait at once (the trigger's stop token) and
// drops what is still queued.
class DispatchPool {
 public:
  using Job = std::function<void(std::stop_token)>;
  DispatchPool(size_t threads, size_t capacity);
  ~DispatchPool();
  // False when the queue is full or the pool stopped; the job is then not run.
  bool TrySubmit(Job job);
  // Requests stop, drops queued jobs (returns how many) and joins the threads.
  size_t Stop();

 private:
  void Run(std::stop_token st);
  size_t threads_;
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_;
  size_t busy_ = 0;  // workers running a job
  bool stopped_ = false;
  std::stop_source stop_;
  std::vector<std::jthread> workers_;
};

}  // namespace tamri::task
