#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>

#include "core/error.h"

namespace tamri::ci {

// A run of the CI job as the queue reports it once Jenkins has started it.
struct BuildInfo {
  int64_t Number = 0;
  int64_t QueueID = 0;
  std::string Result;
  std::string URL;
  bool Building = false;
};

// What task dispatch needs of the CI server: start the job with its parameters and wait until
// the run leaves the queue. The Jenkins client implements it; tests of the dispatch logic may
// pass an in-process fake.
class BuildTrigger {
 public:
  virtual ~BuildTrigger() = default;
  // A stop request ends every wait and request promptly (the error then has kCanceledTag).
  virtual Result<BuildInfo> TriggerBuild(std::stop_token stop, const std::string& job_name,
                                         const std::map<std::string, std::string>& params) = 0;
};

// The tag of the error returned when a stop request ends an operation (test with Error::Has).
inline constexpr std::string_view kCanceledTag = "context_canceled";

}  // namespace tamri::ci
