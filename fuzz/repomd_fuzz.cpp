// repomd.xml comes from the software sources users register.
#include <string_view>

#include "clients/yum/repo_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto md =
      tamri::yum::ReadRepoMetadata(std::string_view(reinterpret_cast<const char*>(data), size));
  if (md) {
    for (const auto& db : md->Databases) (void)fmt::format("{}", db);
  }
  return 0;
}
