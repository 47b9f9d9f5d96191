#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tamri {

struct HttpConfig {
  std::string Host;
  int Port = 0;
  std::string Type;
  // Signing key of session tokens: 64 hexadecimal characters. Empty: kept in the secret store.
  std::string JWTSecret;
  // AES-256 key (64 hexadecimal characters) that protects stored registry passwords.
  std::string EncryptionKey;
  // Addresses or CIDR ranges whose X-Forwarded-For / X-Real-IP headers are believed.
  std::vector<std::string> TrustedProxies;
  // Addresses or CIDR ranges allowed to read /metrics; empty: every peer.
  std::vector<std::string> MetricsAllow;
  // Handler threads; 0 picks a default from the number of cores.
  int Workers = 0;
  // Largest accepted request body, in bytes.
  long long MaxBodyBytes = 80LL << 20;
  // Request body bytes held in memory at once (at least the largest route limit).
  long long MaxBodyMemoryBytes = 256LL << 20;
  // Seconds a connection may wait for its next request (no request of it in progress) before
  // the server closes it.
  int IdleTimeoutSeconds = 60;
  // Seconds from the first byte of a request to the end of its head; its body must arrive within
  // the same time plus one second per 8 KiB.
  int ReadTimeoutSeconds = 20;
  // Hard cap of a downloaded or unpacked primary package database during a source sync.
  long long MaxRepoDatabaseBytes = 4LL << 30;
  // Largest accepted data-template file upload, in bytes.
  long long MaxTemplateUploadBytes = 64LL << 20;
  // Largest accepted image-signing key upload, in bytes.
  long long MaxSignatureUploadBytes = 1LL << 20;
};

struct DBConfig {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  bool Debug = false;
  std::string TimeZone;
  int MaxConns = 0;
};

struct LogConfig {
  std::string Level;
  std::string Output;
  std::string LogFile;
  std::string RotationStrategy;
  int MaxSizeMB = 0;
  std::string RotationInterval;
  int MaxBackups = 0;
};

struct MQConfig {
  std::string NameServers;
  std::string StatusTopic;
  std::string DataTopic;
  std::string AccessKey;
  std::string SecretKey;
  std::string ConsumerGroup;
};

struct JenkinsConfig {
  std::string URL;
  std::string Username;
  std::string Password;
  std::string RegistrySecretName;
  bool CosignEnabled = false;
  std::string CosignKeyName;
};

struct OAUTHConfig {
  bool Enable = false;
  std::string ClientID;
  std::string ClientSecret;
  bool SkipTLSVerify = false;
  std::string Domain;
  std::string AuthURL;
  std::string TokenURL;
  std::string APIURL;
};

struct PlatformConfig {
  std::string Type;
};

struct Config {
  std::optional<HttpConfig> Http;
  std::optional<DBConfig> DB;
  std::optional<LogConfig> Logging;
  std::optional<MQConfig> MQ;
  std::optional<JenkinsConfig> Jenkins;
  std::optional<OAUTHConfig> OAuth;
  std::optional<PlatformConfig> Platform;
  std::string TemplateFile;
};

// The outcome of reading the command line: go on, or exit with a status (help, version, errors).
struct ConfigLoadOutcome {
  bool exit = false;
  int status = 0;
};

// Reads command line, file and environment into the process-wide record (once per process).
// Prints the messages for --help, --version, unknown commands and load failures itself.
ConfigLoadOutcome InitConfig(int argc, const char* const* argv);

// Loads into `cfg` without touching the process-wide record; used by InitConfig and tests.
// `out` and `err` receive what would be printed.
ConfigLoadOutcome LoadConfig(int argc, const char* const* argv, Config& cfg, std::string& out,
                             std::string& err);

// Applies the TAMRI_* environment overrides.
void LoadConfigFromEnv(Config& cfg);

// The process-wide record after the defaulting rules; every caller sees the same record.
Config& GetConfig();
// Applies the defaulting rules to `cfg` (idempotent).
void ApplyConfigDefaults(Config& cfg);

std::string GetPlatformType();
bool isValidSecretName(std::string_view name);
Result<void> ValidateConfig();
Result<void> ValidateConfig(const Config& cfg);
void PrintConfigSummary();
std::string ConfigSummary(const Config& cfg);

std::string BuildVersion();
std::string BuildCommit();
std::string ToolchainVersion();

}  // namespace tamri
