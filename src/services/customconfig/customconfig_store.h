// The custom settings' keys in the `misc` table and their reads and writes, and nothing else.
#pragma once

#include <string>

#include "db/db.h"

namespace tamri::customconfig {

inline constexpr const char* kEnableKey = "CustomConfig_enable";
inline constexpr const char* kEnableLogoKey = "CustomConfig_enable_logo";
inline constexpr const char* kOSReleaseKey = "CustomConfig_os_release";

// One settings value; a missing key is the "record not found" error.
Result<std::string> StoreGetSetting(db::Executor& d, const std::string& key);
Result<void> StoreSetSetting(db::Executor& d, const std::string& key, const std::string& value);

}  // namespace tamri::customconfig
