// Data-template files are uploaded by users and read at start-up from a configured path.
#include <cstdlib>
#include <string_view>

#include "services/template/template_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamri::data_template;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto file = ParseTemplateFile(bytes);
  if (!file) return 0;
  // Whatever was accepted must encode back to a file that reads the same.
  auto again = ParseTemplateFile(EncodeTemplateFile(file->Header.Version, file->Content));
  if (!again || again->Header.Version != file->Header.Version ||
      again->Content.size() != file->Content.size())
    std::abort();
  for (size_t i = 0; i < file->Content.size(); ++i) {
    const auto& a = file->Content[i];
    const auto& b = again->Content[i];
    if (a.UUID != b.UUID || a.Checksum != b.Checksum || a.Name != b.Name ||
        a.Version != b.Version || a.Type != b.Type || a.Content != b.Content)
      std::abort();
  }
  return 0;
}
