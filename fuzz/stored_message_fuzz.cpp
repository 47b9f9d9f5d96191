// Stored messages arrive in the bodies of pull answers from the broker.
#include <cstdlib>
#include <string_view>

#include "clients/mq/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamri::mq;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto messages = DecodeMessages(bytes);
  if (messages) {
    for (const auto& m : *messages) {
      if (m.msg_id.empty()) std::abort();
    }
  }
  // Properties read back the same after formatting.
  auto props = ParseProperties(bytes);
  if (ParseProperties(FormatProperties(props)) != props) std::abort();
  return 0;
}
