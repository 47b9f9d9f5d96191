#include <gtest/gtest.h>

#include "clients/mq/consumer.h"
#include "clients/mq/message.h"
#include "clients/mq/remoting.h"
#include "core/strings.h"
#include "fakes/mq/stored_message.h"

namespace tamri::mq {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  EXPECT_TRUE(HexDecode(hex, &out)) << hex;
  return out;
}

TEST(MqFrame, JsonRoundTrip) {
  auto req = RemotingCommand::Request(request_code::kPullMessage);
  req.opaque = 42;
  req.flag = kFlagOneway;
  req.remark = "note";
  req.ext_fields = {{"topic", "t"}, {"queueId", "3"}};
  req.body = std::string("\x00\x01\xff body", 8);
  std::string frame = EncodeFrame(req);
  ASSERT_GE(frame.size(), 8u);
  uint32_t total = (uint8_t(frame[0]) << 24) | (uint8_t(frame[1]) << 16) |
                   (uint8_t(frame[2]) << 8) | uint8_t(frame[3]);
  EXPECT_EQ(total, frame.size() - 4);
  EXPECT_EQ(frame[4], 0) << "JSON serialisation type";
  auto back = DecodeFrame(std::string_view(frame).substr(4));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->code, 11);
  EXPECT_EQ(back->language, "CPP");
  EXPECT_EQ(back->version, 317);
  EXPECT_EQ(back->opaque, 42);
  EXPECT_TRUE(back->IsOneway());
  EXPECT_FALSE(back->IsResponse());
  EXPECT_EQ(back->remark, "note");
  EXPECT_EQ(back->ext_fields, req.ext_fields);
  EXPECT_EQ(back->body, req.body);
}

TEST(MqFrame, BinaryHeaderKnownBytes) {
  auto req = RemotingCommand::Request(request_code::kPullMessage);
  req.opaque = 5;
  req.ext_fields = {{"a", "1"}};
  // total 33 | type 1, header 29 | code 11, CPP, version 317, opaque 5, flag 0, no remark,
  // ext fields of 8 bytes: "a" -> "1".
  std::string expected =
      Hex("00000021"
          "0100001d"
          "000b"
          "01"
          "013d"
          "00000005"
          "00000000"
          "00000000"
          "00000008"
          "000161"
          "0000000131");
  EXPECT_EQ(EncodeFrame(req, SerializeType::RocketMQ), expected);
  auto back = DecodeFrame(std::string_view(expected).substr(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->code, 11);
  EXPECT_EQ(back->language, "CPP");
  EXPECT_EQ(back->opaque, 5);
  EXPECT_EQ(back->Field("a"), "1");
}

TEST(MqFrame, DecodesJavaBrokerResponse) {
  std::string header = R"({"code":0,"extFields":{"offset":"42","n":7},"flag":1,"language":"JAVA",)"
                       R"("opaque":7,"serializeTypeCurrentRPC":"JSON","version":395})";
  std::string frame;
  uint32_t total = static_cast<uint32_t>(4 + header.size() + 2);
  for (int s : {24, 16, 8, 0}) frame.push_back(static_cast<char>(total >> s));
  for (int s : {24, 16, 8, 0}) frame.push_back(static_cast<char>(header.size() >> s));
  frame += header + "ok";
  auto cmd = DecodeFrame(std::string_view(frame).substr(4));
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_TRUE(cmd->IsResponse());
  EXPECT_EQ(cmd->opaque, 7);
  EXPECT_EQ(cmd->language, "JAVA");
  EXPECT_EQ(cmd->IntField("offset"), 42);
  EXPECT_EQ(cmd->Field("n"), "7");
  EXPECT_EQ(cmd->body, "ok");
}

TEST(MqFrame, RejectsMalformedFrames) {
  for (std::string bad : {std::string("\x00\x00", 2), Hex("000000ff7b7d"),
                          Hex("05000002"
                              "7b7d"),
                          Hex("00000003"
                              "7b7a7d"),
                          Hex("01000004"
                              "000b01")}) {
    EXPECT_FALSE(DecodeFrame(bad)) << HexEncode(bad);
  }
}

// Numeric header fields are 32-bit integers; a number out of that range is a malformed header,
// not an undefined conversion (found by fuzzing).
TEST(MqFrame, NumericHeaderFieldsMustFit) {
  auto frame = [](const std::string& header) {
    std::string f;
    for (int shift = 24; shift >= 0; shift -= 8)
      f.push_back(static_cast<char>(header.size() >> shift));
    return f + header;
  };
  for (const char* header : {R"({"code":1e300})", R"({"opaque":4294967296})",
                             R"({"flag":-1e10})", R"({"version":"1"})", R"({"code":null})"}) {
    auto r = DecodeFrame(frame(header));
    ASSERT_FALSE(r) << header;
    EXPECT_TRUE(r.error().message().starts_with("bad remoting header")) << r.error().message();
  }
  auto ok = DecodeFrame(frame(R"({"code":11.0,"opaque":-2147483648,"flag":1})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->code, 11);
  EXPECT_EQ(ok->opaque, INT32_MIN);
}

TEST(MqJson, AcceptsBareIntegerKeys) {
  auto j = ParseLenientJson(R"({"brokerAddrs":{0:"10.0.0.1:10911", 1 :"x"},"s":"{2:\"y\"}"})");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["brokerAddrs"]["0"], "10.0.0.1:10911");
  EXPECT_EQ((*j)["brokerAddrs"]["1"], "x");
  EXPECT_EQ((*j)["s"], "{2:\"y\"}");
  EXPECT_FALSE(ParseLenientJson("{0:}"));
}

TEST(MqRoute, ParsesLegacyRoute) {
  std::string json =
      R"({"brokerDatas":[{"brokerAddrs":{0:"10.0.0.1:10911",1:"10.0.0.2:10911"},)"
      R"("brokerName":"b","cluster":"c"},{"brokerAddrs":{1:"s:1"},"brokerName":"slaveonly"}],)"
      R"("queueDatas":[{"brokerName":"b","perm":6,"readQueueNums":2,"writeQueueNums":2},)"
      R"({"brokerName":"slaveonly","perm":6,"readQueueNums":4},)"
      R"({"brokerName":"b2","perm":2,"readQueueNums":4}]})";
  auto route = ParseTopicRoute("t", json);
  ASSERT_TRUE(route) << route.error().message();
  EXPECT_EQ(route->brokers.size(), 1u);
  EXPECT_EQ(route->brokers["b"], "10.0.0.1:10911");
  ASSERT_EQ(route->queues.size(), 2u);
  EXPECT_EQ(route->queues[1], (MessageQueue{"t", "b", 1}));

  auto quoted =
      ParseTopicRoute("t", R"({"brokerDatas":[{"brokerAddrs":{"0":"h:1"},"brokerName":"b"}],)"
                           R"("queueDatas":[{"brokerName":"b","perm":6,"readQueueNums":1}]})");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->brokers["b"], "h:1");
  EXPECT_EQ(quoted->queues.size(), 1u);
  EXPECT_FALSE(ParseTopicRoute("t", "{not json"));
  EXPECT_FALSE(ParseTopicRoute("t", R"({"brokerDatas":[{"brokerAddrs":{"0":"h:1"},"brokerName":"b"}],)"
                                    R"("queueDatas":[{"brokerName":"b","perm":1e300}]})"));
}

TEST(MqAcl, SignatureMatchesHmacSha1OfSortedValues) {
  auto req = RemotingCommand::Request(request_code::kPullMessage);
  req.ext_fields = {{"topic", "t1"}, {"queueId", "0"}};
  req.body = "body";
  SignRequest(req, "RocketMQ", "12345678");
  EXPECT_EQ(req.Field("AccessKey"), "RocketMQ");
  // printf 'RocketMQ0t1body' | openssl dgst -sha1 -hmac 12345678 -binary | base64
  EXPECT_EQ(req.Field("Signature"), "BnUZbsEd9QYl5V18RJ6Mi/8F0qI=");
}

TEST(MqAllocate, AverageStrategy) {
  std::vector<MessageQueue> qs;
  for (int i = 0; i < 5; ++i) qs.push_back({"t", "b", i});
  struct Case {
    std::vector<std::string> cids;
    std::string self;
    std::vector<int> want;
  } cases[] = {
      {{"a", "b"}, "a", {0, 1, 2}},
      {{"a", "b"}, "b", {3, 4}},
      {{"a", "b", "c"}, "c", {4}},
      {{"a", "b", "c"}, "b", {2, 3}},
      {{"a", "b", "c", "d", "e", "f"}, "f", {}},
      {{"a"}, "a", {0, 1, 2, 3, 4}},
      {{"a", "b"}, "z", {}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    for (const auto& q : AllocateAveragely(qs, c.cids, c.self)) got.push_back(q.queue_id);
    EXPECT_EQ(got, c.want) << c.self << " of " << c.cids.size();
  }
}

TEST(MqMessage, DecodesKnownLayout) {
  std::string m =
      Hex("00000062"
          "daa320a7"
          "00000000"
          "00000001"
          "00000000"
          "0000000000000005"
          "0000000000000100"
          "00000000"
          "0000018bcfe56800"
          "0a00000700009c40"
          "0000018bcfe56801"
          "7f00000100002a9f"
          "00000000"
          "0000000000000000"
          "00000002"
          "6869"
          "01"
          "74"
          "0004"
          "4b017602");
  auto msgs = DecodeMessages(m + m);
  ASSERT_TRUE(msgs) << msgs.error().message();
  ASSERT_EQ(msgs->size(), 2u);
  const Message& msg = (*msgs)[0];
  EXPECT_EQ(msg.topic, "t");
  EXPECT_EQ(msg.body, "hi");
  EXPECT_EQ(msg.queue_id, 1);
  EXPECT_EQ(msg.queue_offset, 5);
  EXPECT_EQ(msg.properties, (std::map<std::string, std::string>{{"K", "v"}}));
  EXPECT_EQ(msg.born_host, "10.0.0.7:40000");
  EXPECT_EQ(msg.store_host, "127.0.0.1:10911");
  EXPECT_EQ(msg.offset_msg_id, "7F00000100002A9F0000000000000100");
  EXPECT_EQ(msg.msg_id, msg.offset_msg_id) << "no UNIQ_KEY: the offset id";
  EXPECT_FALSE(DecodeMessages(m.substr(0, 60)));
  std::string bad_magic = m;
  bad_magic[4] = 0;
  EXPECT_FALSE(DecodeMessages(bad_magic));
}

TEST(MqMessage, DecodesCompressedBodiesAndIpv6Hosts) {
  std::string big(5000, 'x');
  struct Case {
    bool compress, born6, store6, v2;
  } cases[] = {{true, false, false, false},
               {false, true, false, false},
               {true, true, true, true},
               {false, false, true, false}};
  for (const auto& c : cases) {
    testing::StoredMessageSpec spec;
    spec.topic = "status";
    spec.queue_id = 3;
    spec.queue_offset = 77;
    spec.physical_offset = 4096;
    spec.body = big + "end";
    spec.properties = {{"UNIQ_KEY", "ABC123"}, {"TAGS", "x"}};
    spec.compress = c.compress;
    spec.born_host_v6 = c.born6;
    spec.store_host_v6 = c.store6;
    spec.magic_v2 = c.v2;
    std::string encoded = testing::EncodeStoredMessage(spec);
    if (c.compress) EXPECT_LT(encoded.size(), 1000u);
    auto msgs = DecodeMessages(encoded);
    ASSERT_TRUE(msgs) << msgs.error().message();
    ASSERT_EQ(msgs->size(), 1u);
    const Message& m = msgs->front();
    EXPECT_EQ(m.body, spec.body);
    EXPECT_EQ(m.topic, "status");
    EXPECT_EQ(m.queue_offset, 77);
    EXPECT_EQ(m.msg_id, "ABC123");
    EXPECT_EQ(m.properties.at("TAGS"), "x");
    EXPECT_EQ(m.born_host, c.born6 ? "[fe80::1]:40000" : "10.0.0.7:40000");
    EXPECT_EQ(m.store_host, c.store6 ? "[::1]:10911" : "127.0.0.1:10911");
    EXPECT_EQ(m.offset_msg_id.size(), c.store6 ? 56u : 32u);
  }
}

TEST(MqMessage, RejectsCorruptOrOversizedCompressedBodies) {
  EXPECT_FALSE(ZlibInflate("not zlib"));
  std::string bomb = ZlibDeflate(std::string(1 << 20, '\0'));
  EXPECT_FALSE(ZlibInflate(bomb, 1000));
  EXPECT_FALSE(ZlibInflate(bomb.substr(0, bomb.size() / 2)));
  EXPECT_EQ(ZlibInflate(bomb).value().size(), 1u << 20);
}

}  // namespace
}  // namespace tamri::mq
