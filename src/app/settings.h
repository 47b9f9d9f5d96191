// Settings that start-up resolves from the configuration and the secret store before it hands
// them to the clients: the CI password and the message-queue consumer group.
#pragma once

#include <string>

#include "core/error.h"
#include "platform/platform.h"

namespace tamri {

// A non-empty jenkins.password; else, on the "cloud" platform, the entry ADMIN_PASSWORD of the
// secret "tamri-ci-admin-password"; elsewhere an error.
Result<std::string> GetJenkinsPassword(Platform* platform);

// A configured rocketmq.consumerGroup; else "tamri_data_sconsumer_tamri" off the "cloud"
// platform, and on it "tamri_data_sconsumer_" with the platform's namespace ("default" when it
// has none).
std::string GetRocketMQConsumerGroup(Platform* platform);

// The password the CI client starts with: `password` when given; else, on the "cloud" platform,
// the entry ADMIN_PASSWORD of the secret "tamri-ci-admin-password"; elsewhere empty (warned).
Result<std::string> CIClientPassword(const std::string& password, Platform* secrets);

}  // namespace tamri
