// Custom settings of base images: the record, its get and set operations and the service.
#pragma once

#include <string>

#include "core/error.h"
#include "core/service.h"

namespace tamri::customconfig {

// The custom-information settings of base images, kept as three `misc` keys.
struct CustomConfig {
  bool Enable = false;
  bool EnableLogo = false;
  std::string OSRelease;
};

// Writes "CustomConfig_enable", "CustomConfig_enable_logo", "CustomConfig_os_release" in that
// order; the first failure stops (keys written before it keep their values) and gives
// "设置镜像定制信息失败".
Result<void> SetCustomConfig(const CustomConfig& cfg);
// Any key missing or unreadable: "获取镜像定制信息失败".
Result<CustomConfig> GetCustomConfig();

// What a base-image build gets from the settings: the logo flag and the os-release text when the
// feature is on, false and empty otherwise. A failed read counts as off (logged as a warning).
struct BaseImageCustomization {
  bool AddLogo = false;
  std::string ReleaseInfoContent;
};
BaseImageCustomization GetBaseImageCustomization();

class CustomConfigService : public Service {
 public:
  CustomConfigService() : Service(NewLogger("customconfig"), "customconfig service") {}
  std::string Name() const override { return "CustomConfigService"; }
  Result<void> Init() override;
};

}  // namespace tamri::customconfig
