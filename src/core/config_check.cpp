// Checking the configuration and its summary on standard output.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "core/config.h"

namespace tamri {

// Accepts 1 to 253 ASCII letters, digits, '-', '_' or '.', with '.' and '-' barred from both ends:
// "my_key.v1" and "_key" pass, "-key" and "key." do not. ValidateConfig uses it for the registry
// secret and the cosign key name, and skips it when those are empty.
bool isValidSecretName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes of 0x80 and up.
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.') || c >= 0x80) return false;
  }
  auto edge = [](char c) { return c == '.' || c == '-'; };
  // front() and back() need a non-empty view, which the first check guarantees.
  return !edge(name.front()) && !edge(name.back());
}

Result<void> ValidateConfig() { return ValidateConfig(GetConfig()); }

// Returns the first failure found and leaves `cfg` unchanged, so later problems surface only once
// earlier ones are resolved. The platform type is checked first because it decides which Jenkins
// fields are required.
Result<void> ValidateConfig(const Config& cfg) {
  if (!cfg.Platform) return Fail("平台配置为空");
  const std::string& type = cfg.Platform->Type;
  if (type != "cloud" && type != "legacy")
    return Fail(fmt::format("无效的平台类型: {}，必须是 '{}' 或 '{}'", type, "cloud", "legacy"));
  if (!cfg.Jenkins) return Fail("Jenkins配置为空");
  const JenkinsConfig& j = *cfg.Jenkins;
  if (j.Username.empty()) return Fail("Jenkins用户名未配置");
  // In cloud mode the URL, password and registry secret name are not checked here; the user name
  // above and the cosign key name below are checked in both modes.
  if (type == "legacy") {
    if (j.URL.empty()) return Fail("legacy模式需要配置jenkins.url");
    if (!j.URL.starts_with("http://") && !j.URL.starts_with("https://"))
      return Fail(fmt::format("jenkins.url必须以http://或https://开头: {}", j.URL));
    if (j.Password.empty()) return Fail("legacy模式需要配置Jenkins密码");
    if (!j.RegistrySecretName.empty() && !isValidSecretName(j.RegistrySecretName))
      return Fail(fmt::format(
          "registry secret名称格式无效: {}，只能包含字母、数字、-、_和.，且长度在1-253字符之间",
          j.RegistrySecretName));
  }
  if (!j.CosignKeyName.empty() && !isValidSecretName(j.CosignKeyName))
    return Fail(fmt::format(
        "cosign key名称格式无效: {}，只能包含字母、数字、-、_和.，且长度在1-253字符之间",
        j.CosignKeyName));
  if (!cfg.TemplateFile.empty()) {
    // The error_code overload reports failures without throwing. Only a definite absence is
    // rejected: if the lookup fails for another reason, such as a directory that denies access,
    // validation continues.
    std::error_code ec;
    bool exists = std::filesystem::exists(cfg.TemplateFile, ec);
    if (!exists && (!ec || ec == std::errc::no_such_file_or_directory))
      return Fail(fmt::format("模板文件不存在: {}", cfg.TemplateFile));
  }
  if (!cfg.MQ) return Fail("RocketMQ配置为空");
  if (cfg.MQ->NameServers.empty()) return Fail("RocketMQ NameServers未配置");
  if (cfg.MQ->StatusTopic.empty()) return Fail("RocketMQ StatusTopic未配置");
  if (cfg.MQ->DataTopic.empty()) return Fail("RocketMQ DataTopic未配置");
  // Keys that must be exactly 64 hexadecimal characters when given.
  if (cfg.Http) {
    // 64 hexadecimal digits encode 32 bytes, the size of an AES-256 key; 63 digits, or 64 with a
    // "0x" prefix, fail.
    auto hex64 = [](const std::string& s) {
      return s.size() == 64 &&
             std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    };
    // An empty key passes, so only a given value has to meet the format.
    if (!cfg.Http->JWTSecret.empty() && !hex64(cfg.Http->JWTSecret))
      return Fail("server.jwtSecret必须是64个十六进制字符");
    if (!cfg.Http->EncryptionKey.empty() && !hex64(cfg.Http->EncryptionKey))
      return Fail("server.encryptionKey必须是64个十六进制字符");
    if (cfg.Http->IdleTimeoutSeconds <= 0) return Fail("server.idleTimeoutSeconds必须大于0");
    if (cfg.Http->ReadTimeoutSeconds <= 0) return Fail("server.readTimeoutSeconds必须大于0");
  }
  return {};
}

// Builds the text without validating, so it also works on an incomplete record.
std::string ConfigSummary(const Config& cfg) {
  std::string s;
  // The view may refer to a temporary from fmt::format, because its text is copied into `s` before
  // the calling statement ends.
  auto line = [&](std::string_view l) {
    s.append(l);
    s.push_back('\n');
  };
  std::string type = cfg.Platform ? cfg.Platform->Type : "";
  // Absent sections become default objects, so their fields print as empty or as unconfigured.
  JenkinsConfig j = cfg.Jenkins.value_or(JenkinsConfig{});
  MQConfig mq = cfg.MQ.value_or(MQConfig{});
  line("=== 配置摘要 ===");
  line(fmt::format("平台类型: {}", type));
  line("");
  line("--- Jenkins配置 ---");
  // Cloud mode prints fixed text and ignores the URL, user name and password in `cfg`; every other
  // type, even an empty one, takes the legacy branch.
  if (type == "cloud") {
    line("服务地址: tamri-ci (从环境变量TAMRI_CI_SERVICE_NAME读取，默认值)");
    line("端口: 8080 (从环境变量TAMRI_CI_SERVICE_PORT读取，默认值)");
    line("用户名: admin (cloud模式固定)");
    line("密码: [从K8s Secret获取]");
  } else {
    line(j.URL.empty() ? "URL: [未配置，legacy模式必须配置]" : fmt::format("URL: {}", j.URL));
    line(fmt::format("用户名: {}", j.Username));
    // Shows only whether a password is set, keeping its value out of the output.
    line(j.Password.empty() ? "密码: [未配置，legacy模式必须配置]" : "密码: [已配置]");
  }
  line(j.RegistrySecretName.empty() ? "Registry Secret名称: [使用默认值]"
                                    : fmt::format("Registry Secret名称: {}", j.RegistrySecretName));
  line(fmt::format("Cosign签名开关: {}", j.CosignEnabled));
  line(fmt::format("Cosign Key名称: {}", j.CosignKeyName));
  if (!cfg.TemplateFile.empty()) {
    line("");
    line("--- 数据模板 ---");
    line(fmt::format("模板文件: {}", cfg.TemplateFile));
  }
  line("");
  line("--- RocketMQ配置 ---");
  // The MQ access and secret keys are left out of the summary.
  line(fmt::format("NameServers: {}", mq.NameServers));
  line(fmt::format("StatusTopic: {}", mq.StatusTopic));
  line(fmt::format("DataTopic: {}", mq.DataTopic));
  line(fmt::format("ConsumerGroup: {}", mq.ConsumerGroup));
  line("");
  line("=== 环境变量支持 ===");
  line("以下环境变量可以覆盖配置文件:");
  line("  TAMRI_PLATFORM_TYPE: 设置平台类型 (cloud/legacy)");
  line("  TAMRI_JENKINS_URL: 设置Jenkins服务URL (legacy模式)");
  line("  TAMRI_JENKINS_USERNAME: 设置Jenkins用户名");
  line("  TAMRI_JENKINS_PASSWORD: 设置Jenkins密码 (legacy模式)");
  line("  TAMRI_JENKINS_REGISTRY_SECRET_NAME: 设置Registry Secret名称 (legacy模式)");
  line("  TAMRI_JENKINS_COSIGN_ENABLED: 设置镜像签名开关 (legacy模式)");
  line("  TAMRI_JENKINS_COSIGN_KEY_NAME: 设置签名证书名称");
  line("  TAMRI_ROCKETMQ_CONSUMER_GROUP: 设置RocketMQ ConsumerGroup");
  line("  TAMRI_TEMPLATE_FILE: 设置数据模板文件路径");
  line("");
  line("=== Cloud模式专用环境变量 ===");
  line("  TAMRI_CI_SERVICE_NAME: Jenkins服务地址 (默认: tamri-ci)");
  line("  TAMRI_CI_SERVICE_PORT: Jenkins端口 (默认: 8080)");
  return s;
}

void PrintConfigSummary() {
  std::cout << ConfigSummary(GetConfig());
  std::cout.flush();
}

}  // namespace tamri
