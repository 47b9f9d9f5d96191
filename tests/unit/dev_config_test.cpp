// The encryption key of the development configuration that scripts/dev.sh writes or extends
// (the functions of scripts/dev-config.sh, read back by the service's own configuration loader).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdio>

#include "core/config.h"
#include "core/secretbox.h"
#include "support/test_support.h"

namespace tamri {
namespace {

using testing::TempDir;

// Runs `script` in bash after sourcing scripts/dev-config.sh; its output.
std::string Bash(const std::string& script) {
  std::string command =
      fmt::format("bash -c 'source \"{}scripts/dev-config.sh\" && {}' 2>&1", TAMRI_SOURCE_DIR, script);
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  if (status != 0) out += fmt::format("[exit {}]", status);
  return out;
}

Config Load(const std::string& dir) {
  std::vector<const char*> argv = {"tamri", "-c", dir.c_str()};
  Config cfg;
  std::string out, err;
  ConfigLoadOutcome r = LoadConfig(static_cast<int>(argv.size()), argv.data(), cfg, out, err);
  EXPECT_FALSE(r.exit) << out << err;
  return cfg;
}

TEST(DevConfigTest, NewConfigurationCarriesAKeyMadeOnce) {
  TempDir dir;
  std::string config = dir.File("config.toml"), key = dir.File("encryption-key");
  EXPECT_EQ(Bash(fmt::format("dev_write_config {} 55432 {}", config, key)), "");
  std::string stored = testing::ReadFile(key);
  EXPECT_TRUE(SecretBox::FromHex(stored).has_value()) << stored;
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Config cfg = Load(dir.path());
  ASSERT_TRUE(cfg.Http && cfg.DB);
  EXPECT_EQ(cfg.Http->EncryptionKey, stored);
  EXPECT_EQ(cfg.DB->Port, 55432);
  // The key is made once: a later configuration gets the same one.
  EXPECT_EQ(Bash(fmt::format("dev_key {}", key)), stored);
}

TEST(DevConfigTest, OlderConfigurationGetsAKeyOnlyWithoutStoredSecrets) {
  struct Case {
    std::string text;
    int stored;
    bool gets_key;
  } cases[] = {
      {"[server]\nport = 8081\n\n[database]\nport = 5432\n", 0, true},
      {"[database]\nport = 5432\n", 0, true},  // no [server] section yet
      {"[server]\nport = 8081\n\n[database]\nport = 5432\n", 3, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string config = dir.File("config.toml"), key = dir.File("encryption-key");
    testing::WriteFile(config, c.text);
    std::string out = Bash(fmt::format("dev_ensure_key {} {} {}", config, key, c.stored));
    Config cfg = Load(dir.path());
    ASSERT_TRUE(cfg.Http && cfg.DB) << c.text;
    EXPECT_EQ(cfg.DB->Port, 5432) << c.text;
    if (c.gets_key) {
      EXPECT_EQ(cfg.Http->EncryptionKey, testing::ReadFile(key)) << c.text;
      EXPECT_NE(out.find("added server.encryptionKey"), std::string::npos) << out;
      if (c.text.starts_with("[server]")) EXPECT_EQ(cfg.Http->Port, 8081);
      // Once there is a key, nothing changes any more.
      std::string before = testing::ReadFile(config);
      EXPECT_EQ(Bash(fmt::format("dev_ensure_key {} {} 0", config, key)), "");
      EXPECT_EQ(testing::ReadFile(config), before);
    } else {
      EXPECT_EQ(testing::ReadFile(config), c.text);
      EXPECT_EQ(cfg.Http->EncryptionKey, "");
      EXPECT_NE(out.find("3 registry password(s) or webhook"), std::string::npos) << out;
      EXPECT_NE(out.find("encryptionKey = "), std::string::npos) << out;
      EXPECT_EQ(out.find(testing::ReadFile(key)), std::string::npos) << "the key is not shown";
    }
  }
  // A key set under another spelling of the name counts.
  TempDir dir;
  testing::WriteFile(dir.File("config.toml"), "[Server]\nEncryptionKey = \"k\"\n");
  EXPECT_EQ(Bash(fmt::format("dev_config_has_key {} && echo yes", dir.File("config.toml"))), "yes\n");
}

}  // namespace
}  // namespace tamri
