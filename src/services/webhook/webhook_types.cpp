// The event types and the JSON body of a delivery.
#include "services/webhook/webhook_types.h"

#include <nlohmann/json.hpp>

namespace tamri::webhook {

std::vector<std::string> AllEventTypes() { return {kTaskSuccess, kTaskFailure, kTaskError}; }

std::string PayloadBody(const WebhookPayload& p) {
  nlohmann::ordered_json j;
  j["buildName"] = p.BuildName;
  j["buildCreator"] = p.BuildCreator;
  j["supportArches"] = p.SupportArches;
  j["imageProject"] = p.ImageProject;
  j["imageRepo"] = p.ImageRepo;
  j["imageTag"] = p.ImageTag;
  j["imagePullUrl"] = p.ImagePullUrl;
  j["taskID"] = p.TaskID;
  j["taskStatus"] = p.TaskStatus;
  j["taskMessage"] = p.TaskMessage;
  j["imageRepoDigest"] = p.ImageRepoDigest;
  j["buildTime"] = FormatRFC3339Nano(p.BuildTime);
  j["imageTrigger"] = p.ImageTrigger;
  // Texts from the CI job may carry broken UTF-8: replace it rather than fail the delivery.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tamri::webhook
