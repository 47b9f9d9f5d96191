#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tamri::mq {

// Request codes of the RocketMQ remoting protocol used by the consumer and the test broker.
namespace request_code {
inline constexpr int kSendMessage = 10;
inline constexpr int kPullMessage = 11;
inline constexpr int kQueryConsumerOffset = 14;
inline constexpr int kUpdateConsumerOffset = 15;
inline constexpr int kGetMaxOffset = 30;
inline constexpr int kHeartBeat = 34;
inline constexpr int kUnregisterClient = 35;
inline constexpr int kGetConsumerListByGroup = 38;
inline constexpr int kCheckTransactionState = 39;
inline constexpr int kNotifyConsumerIdsChanged = 40;
inline constexpr int kLockBatchMq = 41;
inline constexpr int kUnlockBatchMq = 42;
inline constexpr int kGetRouteInfoByTopic = 105;
inline constexpr int kResetConsumerClientOffset = 220;
inline constexpr int kGetConsumerStatusFromClient = 221;
inline constexpr int kGetConsumerRunningInfo = 307;
inline constexpr int kConsumeMessageDirectly = 309;
inline constexpr int kSendMessageV2 = 310;
}  // namespace request_code

namespace response_code {
inline constexpr int kSuccess = 0;
inline constexpr int kSystemError = 1;
inline constexpr int kSystemBusy = 2;
inline constexpr int kRequestCodeNotSupported = 3;
inline constexpr int kNoPermission = 16;
inline constexpr int kTopicNotExist = 17;
inline constexpr int kPullNotFound = 19;
inline constexpr int kPullRetryImmediately = 20;
inline constexpr int kPullOffsetMoved = 21;
inline constexpr int kQueryNotFound = 22;
}  // namespace response_code

// Bits of the frame header's flag field.
inline constexpr int32_t kFlagResponse = 1;
inline constexpr int32_t kFlagOneway = 2;

// How the header of a frame is serialised: JSON text or the compact binary form.
enum class SerializeType : uint8_t { Json = 0, RocketMQ = 1 };

// Largest frame accepted from a peer; a pull answer carries at most a few stored messages.
inline constexpr size_t kMaxFrameBytes = 128u << 20;

// One request or response of the remoting protocol.
struct RemotingCommand {
  int code = 0;
  std::string language = "CPP";
  int version = 0;
  int32_t opaque = 0;
  int32_t flag = 0;
  std::string remark;
  std::map<std::string, std::string> ext_fields;
  std::string body;

  bool IsResponse() const { return (flag & kFlagResponse) != 0; }
  bool IsOneway() const { return (flag & kFlagOneway) != 0; }
  // The ext field, or nullopt.
  std::optional<std::string> Field(const std::string& name) const;
  // The ext field parsed as a decimal integer, or nullopt when absent or malformed.
  std::optional<int64_t> IntField(const std::string& name) const;

  static RemotingCommand Request(int code);
  // A response to `req` (same opaque, response flag set).
  static RemotingCommand ResponseTo(const RemotingCommand& req, int code, std::string remark = {});
};

// The whole frame: total length, serialisation type and header length, header, body.
std::string EncodeFrame(const RemotingCommand& cmd, SerializeType type = SerializeType::Json);
// Decodes a frame without its leading 4-byte total length (the reader has consumed that).
Result<RemotingCommand> DecodeFrame(std::string_view frame);

// Parses JSON, also accepting objects whose keys are bare integers ({0:"addr"}), which older
// name servers write for broker addresses.
Result<nlohmann::json> ParseLenientJson(std::string_view text);

// A JSON number as a 32-bit integer (fractions truncated); nullopt for anything else, including
// numbers out of range, whose plain conversion would be undefined or wrap.
std::optional<int32_t> JsonInt32(const nlohmann::json& v);

// The ACL signature: base64(HmacSHA1(secret, values of the ext fields sorted by key + body)).
std::string ComputeSignature(const std::map<std::string, std::string>& fields,
                             std::string_view body, std::string_view secret_key);
// Adds AccessKey and Signature to the request's ext fields.
void SignRequest(RemotingCommand& cmd, const std::string& access_key,
                 const std::string& secret_key);

}  // namespace tamri::mq
