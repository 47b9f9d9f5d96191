// Reads and writes of the custom settings in the `misc` table.
#include "services/customconfig/customconfig_store.h"

#include "db/misc.h"

namespace tamri::customconfig {

Result<std::string> StoreGetSetting(db::Executor& d, const std::string& key) {
  MiscDao m{0, key, ""};
  if (auto r = m.Get(d); !r) return Fail(r.error());
  return m.Value;
}

Result<void> StoreSetSetting(db::Executor& d, const std::string& key, const std::string& value) {
  MiscDao m{0, key, value};
  return m.Set(d);
}

}  // namespace tamri::customconfig
