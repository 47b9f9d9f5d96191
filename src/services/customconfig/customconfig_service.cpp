// The custom-settings operations and the service lifecycle.
#include "services/customconfig/customconfig_service.h"

#include <utility>
#include <vector>

#include "core/log.h"
#include "db/db.h"
#include "db/misc.h"
#include "services/customconfig/customconfig_store.h"

namespace tamri::customconfig {
namespace {

// Stores and loads the image customization settings as three separate text values, and derives
// from them what a base-image build should apply. Saving and loading log the underlying error and
// give the caller one fixed message. The build-side read sits on top of the load and never fails:
// an error there means no customization.
const Log& L() {
  static const Log log = NewLogger("customconfig");
  return log;
}

}  // namespace

Result<void> SetCustomConfig(const CustomConfig& cfg) {
  db::Database* d = db::DB();
  if (!d) return Fail("设置镜像定制信息失败");
  // The flags are stored as the words true and false, the spelling GetCustomConfig compares
  // against.
  const std::vector<std::pair<const char*, std::string>> writes = {
      {kEnableKey, cfg.Enable ? "true" : "false"},
      {kEnableLogoKey, cfg.EnableLogo ? "true" : "false"},
      {kOSReleaseKey, cfg.OSRelease}};
  for (const auto& [key, value] : writes) {
    if (auto r = StoreSetSetting(*d, key, value); !r) {
      L().Errorf("set misc key: {} error: {}", key, r.error());
      return Fail("设置镜像定制信息失败");
    }
  }
  return {};
}

Result<CustomConfig> GetCustomConfig() {
  db::Database* d = db::DB();
  if (!d) return Fail("获取镜像定制信息失败");
  std::string values[3];
  const char* keys[3] = {kEnableKey, kEnableLogoKey, kOSReleaseKey};
  for (int i = 0; i < 3; ++i) {
    auto v = StoreGetSetting(*d, keys[i]);
    if (!v) {
      L().Errorf("get misc key: {} error: {}", keys[i], v.error());
      return Fail("获取镜像定制信息失败");
    }
    values[i] = std::move(*v);
  }
  // Only the exact text true switches a flag on; any other stored value, such as 1 or TRUE, reads
  // as off.
  return CustomConfig{values[0] == "true", values[1] == "true", std::move(values[2])};
}

BaseImageCustomization GetBaseImageCustomization() {
  auto cfg = GetCustomConfig();
  if (!cfg) {
    L().Warn("获取定制信息失败，判定为未开启定制信息功能");
    return {};
  }
  // The main switch overrides the rest: with Enable false and EnableLogo true, the build gets no
  // logo and no release text.
  if (!cfg->Enable) return {};
  return {cfg->EnableLogo, std::move(cfg->OSRelease)};
}

// Needs the database connection to exist already, so database setup has to come first in the
// start-up order. It creates the table through which the operations above read and write.
Result<void> CustomConfigService::Init() {
  L().Info("initializing customconfig service");
  if (!db::DB()) {
    L().Error("未初始化数据库连接");
    return Fail("未初始化数据库连接");
  }
  if (auto r = db::MigrateModels({MiscDao::Table()}); !r) {
    L().Errorf("初始化杂项数据库表失败: {}", r.error());
    return Fail(r.error());
  }
  return {};
}

}  // namespace tamri::customconfig
