#include <gtest/gtest.h>

#include <mutex>

#include "clients/mq/mq.h"
#include "core/log.h"

namespace tamri::mq {
namespace {

class LogCapture {
 public:
  LogCapture() {
    SetLogWriterForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { SetLogWriterForTesting(nullptr); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

MQConfig ValidConfig() {
  MQConfig cfg;
  cfg.NameServers = "127.0.0.1:9876";
  cfg.StatusTopic = "tamri_status";
  cfg.DataTopic = "tamri_data";
  return cfg;
}

TEST(MqApi, ValidateConfig) {
  struct Case {
    std::string name_servers, status, data, error, log;
  } cases[] = {
      {"", "s", "d", "NameServers cannot be empty", "name servers is empty"},
      {"ns:9876", "s", "ci/data", "invalid topic name", "invalid topic format"},
      {"ns:9876", "s", std::string(256, 'd'), "invalid topic name", "invalid topic format"},
      {"ns:9876", "has space", "d", "invalid topic name", "invalid topic format"},
      {"ns:9876", "s", "100%", "invalid topic name", "invalid topic format"},
      {"ns:9876", std::string(255, 's'), std::string(255, 'd'), "", ""},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    MQConfig cfg = ValidConfig();
    cfg.NameServers = c.name_servers;
    cfg.StatusTopic = c.status;
    cfg.DataTopic = c.data;
    auto r = validateConfig(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_NE(logs.text().find(c.log), std::string::npos) << logs.text();
    EXPECT_NE(logs.text().find("RocketMQ"), std::string::npos);
  }
}

TEST(MqApi, InitRunsOnceAndSubscribeNeedsAConsumer) {
  {
    LogCapture logs;
    auto r =
        SubscribeTopic("t", [](const std::vector<Message>&) { return ConsumeResult::Success; });
    ASSERT_FALSE(r);
    EXPECT_NE(logs.text().find("订阅主题失败: "), std::string::npos) << logs.text();
  }
  MQConfig bad = ValidConfig();
  bad.NameServers = "no-port-here";
  auto first = Init(bad, "g");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("consumer create failed: "))
      << first.error().message();
  auto second = Init(ValidConfig(), "g");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), first.error().message());
  Shutdown();
}

TEST(MqApi, ServiceSettings) {
  MQConfig cfg = ValidConfig();
  cfg.AccessKey = "ak";
  cfg.SecretKey = "sk";
  auto opts = ServiceConsumerOptions(cfg, "");
  EXPECT_EQ(opts.pull_batch_size, 8);
  EXPECT_EQ(opts.pull_interval, std::chrono::milliseconds(300));
  EXPECT_EQ(opts.max_cached_bytes, 16u << 20);
  EXPECT_EQ(opts.access_key, "ak");
  auto consumer = PushConsumer::Create(opts);
  ASSERT_TRUE(consumer);
  EXPECT_EQ((*consumer)->group(), "DEFAULT_CONSUMER");
  EXPECT_EQ(ServiceConsumerOptions(cfg, "grp").group, "grp");
}

}  // namespace
}  // namespace tamri::mq
