// Frames come from the broker and its name servers.
#include <cstdlib>
#include <string_view>

#include "clients/mq/consumer.h"
#include "clients/mq/remoting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamri::mq;
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto cmd = DecodeFrame(frame);
  if (!cmd) return 0;
  (void)cmd->IntField("queueId");
  (void)cmd->IntField("nextBeginOffset");
  (void)cmd->IsResponse();
  // Route answers carry lenient JSON in the body.
  if (!cmd->body.empty()) (void)ParseTopicRoute("topic", cmd->body);
  (void)EncodeFrame(*cmd, SerializeType::Json);
  // The binary header form carries every decoded field exactly (code and version are 16 bits
  // there): a decoded binary frame must survive a round trip.
  if (size >= 1 && data[0] == static_cast<uint8_t>(SerializeType::RocketMQ)) {
    std::string encoded = EncodeFrame(*cmd, SerializeType::RocketMQ);
    auto back = DecodeFrame(std::string_view(encoded).substr(4));
    if (!back || back->code != cmd->code || back->version != cmd->version ||
        back->opaque != cmd->opaque || back->flag != cmd->flag || back->remark != cmd->remark ||
        back->ext_fields != cmd->ext_fields || back->body != cmd->body ||
        back->language != cmd->language)
      std::abort();
  }
  return 0;
}
