// The configuration keys table and the conversion of values into their fields.
#include "core/config_keys.h"

#include <fmt/format.h>

#include <charconv>

#include "core/strings.h"

namespace tamri::config_keys {
namespace {

// Erases the types of a section and its member, so that fields of different structs fit in one
// table column. The section is a std::optional inside Config and the member belongs to the struct
// it holds; both member pointers are copied into the returned function, which can then be applied
// to any Config object.
template <typename S, typename F>
std::function<void*(Config&)> Field(std::optional<S> Config::*section, F S::*member) {
  return [section, member](Config& c) -> void* {
    // Dereferencing an empty optional is undefined, so a missing section is created here first. As
    // a side effect, merely asking for a field's address brings its section into being; LoadConfig
    // relies on this.
    if (!(c.*section)) (c.*section).emplace();
    return &((*(c.*section)).*member);
  };
}

}  // namespace

// Each row follows the member order of KeyDesc. The type column is a promise about the member
// behind Field, because the setters cast its void* blindly: Text needs std::string, Int needs int,
// Int64 needs long long, Bool needs bool and List needs std::vector<std::string>. The one
// exception is "nameservers", a List whose field is a single std::string. Changing a type here
// without the struct, or the reverse, compiles but writes through a wrong pointer type.
const std::vector<KeyDesc>& Keys() {
  // Built once on the first call and constant afterwards, so references to rows stay valid and
  // LoadConfig can keep its own vectors in step with the table by index.
  static const std::vector<KeyDesc> keys = {
      {"server", "host", "listen-addr", "l", "HTTP server listen host", KeyType::Text, "",
       Field(&Config::Http, &HttpConfig::Host)},
      {"server", "port", "listen-port", "p", "HTTP server listen port", KeyType::Int, "0",
       Field(&Config::Http, &HttpConfig::Port)},
      {"server", "type", "platform-type", "", "Platform type: cloud or legacy", KeyType::Text, "",
       Field(&Config::Http, &HttpConfig::Type)},
      {"server", "jwtSecret", "jwt-secret", "",
       "Session token signing key (64 hexadecimal characters)", KeyType::Text, "",
       Field(&Config::Http, &HttpConfig::JWTSecret)},
      {"server", "encryptionKey", "encryption-key", "",
       "Key protecting stored registry passwords (64 hexadecimal characters)", KeyType::Text, "",
       Field(&Config::Http, &HttpConfig::EncryptionKey)},
      {"server", "trustedProxies", "trusted-proxies", "",
       "Proxies (addresses or CIDR ranges) whose forwarding headers are trusted", KeyType::List,
       nullptr, Field(&Config::Http, &HttpConfig::TrustedProxies)},
      {"server", "metricsAllow", "metrics-allow", "",
       "Peers (addresses or CIDR ranges) allowed to read /metrics (empty: every peer)",
       KeyType::List, nullptr, Field(&Config::Http, &HttpConfig::MetricsAllow)},
      {"server", "workers", "http-workers", "", "HTTP handler threads (0: automatic)", KeyType::Int,
       "0", Field(&Config::Http, &HttpConfig::Workers)},
      {"server", "maxBodyBytes", "http-max-body-bytes", "", "Largest accepted request body",
       KeyType::Int64, "83886080", Field(&Config::Http, &HttpConfig::MaxBodyBytes)},
      {"server", "maxBodyMemoryBytes", "http-max-body-memory-bytes", "",
       "Request body bytes held in memory at once (requests beyond it get status 503)",
       KeyType::Int64, "268435456", Field(&Config::Http, &HttpConfig::MaxBodyMemoryBytes)},
      {"server", "idleTimeoutSeconds", "http-idle-timeout-seconds", "",
       "Seconds a connection may wait for its next request before it is closed", KeyType::Int,
       "60", Field(&Config::Http, &HttpConfig::IdleTimeoutSeconds)},
      {"server", "readTimeoutSeconds", "http-read-timeout-seconds", "",
       "Seconds from a request's first byte to the end of its head (its body: the same plus one "
       "second per 8 KiB)",
       KeyType::Int, "20", Field(&Config::Http, &HttpConfig::ReadTimeoutSeconds)},
      {"server", "maxRepoDatabaseBytes", "max-repo-database-bytes", "",
       "Largest accepted package database of a software source, compressed or unpacked",
       KeyType::Int64, "4294967296", Field(&Config::Http, &HttpConfig::MaxRepoDatabaseBytes)},
      {"server", "maxTemplateUploadBytes", "max-template-upload-bytes", "",
       "Largest accepted data-template file upload", KeyType::Int64, "67108864",
       Field(&Config::Http, &HttpConfig::MaxTemplateUploadBytes)},
      {"server", "maxSignatureUploadBytes", "max-signature-upload-bytes", "",
       "Largest accepted image-signing key upload", KeyType::Int64, "1048576",
       Field(&Config::Http, &HttpConfig::MaxSignatureUploadBytes)},
      {"database", "host", "db-host", "", "Database host", KeyType::Text, "",
       Field(&Config::DB, &DBConfig::Host)},
      {"database", "port", "db-port", "", "Database port", KeyType::Int, "0",
       Field(&Config::DB, &DBConfig::Port)},
      {"database", "user", "db-user", "", "Database user", KeyType::Text, "",
       Field(&Config::DB, &DBConfig::User)},
      {"database", "password", "db-password", "", "Database password", KeyType::Text, "",
       Field(&Config::DB, &DBConfig::Password)},
      {"database", "dbname", "db-name", "", "Database name", KeyType::Text, "",
       Field(&Config::DB, &DBConfig::DBName)},
      {"database", "debug", "db-debug", "", "Enable database debug mode", KeyType::Bool, "false",
       Field(&Config::DB, &DBConfig::Debug)},
      {"database", "timezone", "db-timezone", "", "Database timezone", KeyType::Text,
       "Asia/Shanghai", Field(&Config::DB, &DBConfig::TimeZone)},
      {"database", "maxConns", "db-max-conns", "", "Database connections kept (0: automatic)",
       KeyType::Int, "0", Field(&Config::DB, &DBConfig::MaxConns)},
      {"logging", "level", "log-level", "", "Log level", KeyType::Text, "",
       Field(&Config::Logging, &LogConfig::Level)},
      {"logging", "output", "log-output", "", "Log output", KeyType::Text, "",
       Field(&Config::Logging, &LogConfig::Output)},
      {"logging", "logfile", "log-file", "", "Log file path", KeyType::Text, "",
       Field(&Config::Logging, &LogConfig::LogFile)},
      {"logging", "rotationStrategy", "log-rotationStrategy", "", "Log rotation strategy",
       KeyType::Text, "size", Field(&Config::Logging, &LogConfig::RotationStrategy)},
      {"logging", "maxSizeMB", "log-maxSizeMB", "", "Log rotation max size (MB)", KeyType::Int,
       "10", Field(&Config::Logging, &LogConfig::MaxSizeMB)},
      {"logging", "rotationInterval", "log-rotationInterval", "", "Log rotation Interval",
       KeyType::Text, "24h", Field(&Config::Logging, &LogConfig::RotationInterval)},
      {"logging", "maxBackups", "log-maxBackups", "", "Log rotation max backups", KeyType::Int, "7",
       Field(&Config::Logging, &LogConfig::MaxBackups)},
      {"rocketmq", "nameservers", "rocketmq-nameservers", "", "rocketMQ nameservers", KeyType::List,
       nullptr, Field(&Config::MQ, &MQConfig::NameServers)},
      {"rocketmq", "statusTopic", "rocketmq-statusTopic", "", "rocketMQ status topic",
       KeyType::Text, "", Field(&Config::MQ, &MQConfig::StatusTopic)},
      {"rocketmq", "dataTopic", "rocketmq-dataTopic", "", "rocketMQ datatopic", KeyType::Text, "",
       Field(&Config::MQ, &MQConfig::DataTopic)},
      {"rocketmq", "accessKey", "rocketmq-accessKey", "", "rocketMQ access key", KeyType::Text, "",
       Field(&Config::MQ, &MQConfig::AccessKey)},
      {"rocketmq", "secretKey", "rocketmq-secretKey", "", "rocketMQ secret key", KeyType::Text, "",
       Field(&Config::MQ, &MQConfig::SecretKey)},
      {"rocketmq", "consumerGroup", "rocketmq-consumerGroup", "", "RocketMQ consumer group",
       KeyType::Text, "", Field(&Config::MQ, &MQConfig::ConsumerGroup)},
      {"oauth", "enable", "oauth-enable", "", "Enable OAuth2.0 authentication", KeyType::Bool,
       "false", Field(&Config::OAuth, &OAUTHConfig::Enable)},
      {"oauth", "clientId", "oauth-clientId", "", "OAuth client ID", KeyType::Text, "",
       Field(&Config::OAuth, &OAUTHConfig::ClientID)},
      {"oauth", "clientSecret", "oauth-clientSecret", "", "OAuth client secret", KeyType::Text, "",
       Field(&Config::OAuth, &OAUTHConfig::ClientSecret)},
      {"oauth", "skipTlsVerify", "oauth-skipTlsVerify", "", "Skip TLS certificate verification",
       KeyType::Bool, "false", Field(&Config::OAuth, &OAUTHConfig::SkipTLSVerify)},
      {"oauth", "domain", "oauth-domain", "", "OAuth domain", KeyType::Text, "",
       Field(&Config::OAuth, &OAUTHConfig::Domain)},
      {"oauth", "authURL", "oauth-authURL", "", "OAuth authorization URL", KeyType::Text, "",
       Field(&Config::OAuth, &OAUTHConfig::AuthURL)},
      {"oauth", "tokenURL", "oauth-tokenURL", "", "OAuth token URL", KeyType::Text, "",
       Field(&Config::OAuth, &OAUTHConfig::TokenURL)},
      {"oauth", "apiURL", "oauth-apiURL", "", "OAuth API URL", KeyType::Text, "",
       Field(&Config::OAuth, &OAUTHConfig::APIURL)},
      {"jenkins", "url", "jenkins-url", "", "Jenkins service URL (for legacy mode)", KeyType::Text,
       "", Field(&Config::Jenkins, &JenkinsConfig::URL)},
      {"jenkins", "username", "jenkins-username", "", "Jenkins username", KeyType::Text, "",
       Field(&Config::Jenkins, &JenkinsConfig::Username)},
      {"jenkins", "password", "jenkins-password", "", "Jenkins password (for legacy mode)",
       KeyType::Text, "", Field(&Config::Jenkins, &JenkinsConfig::Password)},
      {"jenkins", "registrySecretName", "jenkins-registrySecretName", "",
       "Jenkins registry secret name (for legacy mode)", KeyType::Text, "",
       Field(&Config::Jenkins, &JenkinsConfig::RegistrySecretName)},
      {"jenkins", "cosignEnabled", "jenkins-cosignEnabled", "",
       "Enable cosign image signing (for legacy mode)", KeyType::Bool, "false",
       Field(&Config::Jenkins, &JenkinsConfig::CosignEnabled)},
      {"jenkins", "cosignKeyName", "jenkins-cosignKeyName", "",
       "Cosign key name (default: image-sign-key)", KeyType::Text, "image-sign-key",
       Field(&Config::Jenkins, &JenkinsConfig::CosignKeyName)},
  };
  return keys;
}

// Compares lower-cased names in a linear scan, so "maxconns" in a file finds the key "maxConns".
// If a table holds two spellings of one name, the first in its iteration order wins. The result
// points into the table, which must outlive it; null means no entry matches.
const toml::node* FindIgnoreCase(const toml::table& t, std::string_view key) {
  std::string want = ToLower(key);
  for (const auto& [k, v] : t) {
    if (ToLower(k.str()) == want) return &v;
  }
  return nullptr;
}

// Dates and times match none of the tests and get the generic last name. The result is a string
// literal, so the caller has nothing to free.
const char* TomlTypeName(const toml::node& n) {
  if (n.is_string()) return "string";
  if (n.is_integer()) return "int64";
  if (n.is_floating_point()) return "float64";
  if (n.is_boolean()) return "bool";
  if (n.is_array()) return "[]interface {}";
  if (n.is_table()) return "map[string]interface {}";
  return "interface {}";
}

// Gives 8080 as "8080" and true as "true". Arrays, tables, dates and times yield an empty string,
// so a caller that must tell them from an empty text has to test the node's type first, as
// SetFromToml does for arrays and tables.
std::string NodeText(const toml::node& n) {
  if (auto s = n.value<std::string>()) return *s;
  if (n.is_integer()) return std::to_string(*n.value<int64_t>());
  if (n.is_boolean()) return *n.value<bool>() ? "true" : "false";
  if (n.is_floating_point()) return fmt::format("{}", *n.value<double>());
  return "";
}

// A text that does not parse leaves the field's old value in place, because the assignment comes
// after the checks. The section is created even then, since the address is taken first. The err
// pointer may be null when the caller wants no message.
bool SetFromText(const KeyDesc& d, Config& cfg, const std::string& text, std::string* err) {
  void* f = d.field(cfg);
  switch (d.type) {
    case KeyType::Text:
      *static_cast<std::string*>(f) = text;
      return true;
    case KeyType::List:
      // This key's field is one std::string, not a vector, so the text is stored unsplit. The test
      // looks at the key alone, without its section: another List key of the same name would also
      // be treated as a string.
      if (std::string(d.key) == "nameservers")
        *static_cast<std::string*>(f) = text;
      else
        *static_cast<std::vector<std::string>*>(f) = SplitNonEmpty(text, ',');
      return true;
    case KeyType::Int:
    case KeyType::Int64: {
      std::string t = TrimSpace(text);
      long long v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // std::from_chars stops at the first character it cannot use and still reports success,
      // hence the comparison of p with the end: "80x" gives v = 80 with p at the "x" and is
      // refused. The ec test catches text without digits and numbers beyond long long. A leading
      // minus is accepted, a leading plus is not.
      if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
        // Quotes the text as it was given, before trimming, so that stray blanks show in the
        // message.
        if (err) *err = fmt::format("cannot parse '{}' as int: \"{}\"", d.key, text);
        return false;
      }
      // The width of the write has to match the member: storing a long long through the address of
      // an int would overwrite its neighbour.
      if (d.type == KeyType::Int)
        *static_cast<int*>(f) = static_cast<int>(v);
      else
        *static_cast<long long*>(f) = v;
      return true;
    }
    case KeyType::Bool: {
      // Case and surrounding blanks do not matter, so " TRUE " is true. An empty text counts as
      // false, while words such as "yes" or "on" are errors.
      std::string t = ToLower(TrimSpace(text));
      if (t == "1" || t == "t" || t == "true") {
        *static_cast<bool*>(f) = true;
      } else if (t == "0" || t == "f" || t == "false" || t.empty()) {
        *static_cast<bool*>(f) = false;
      } else {
        if (err) *err = fmt::format("cannot parse '{}' as bool: \"{}\"", d.key, text);
        return false;
      }
      return true;
    }
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside KeyType.
  return false;
}

// Gives "database.host" for the host row of that section. An empty section drops the dot too; the
// section pointer itself must not be null, since its first character is read.
std::string FullKey(const KeyDesc& d) {
  return std::string(d.section) + (d.section[0] ? "." : "") + d.key;
}

// Accepts a value of another type where the conversion is plain, and otherwise fails through the
// bad helper. Unlike SetFromText it needs a non-null err, because bad writes to it
// unconditionally. A refused value leaves the field unchanged.
bool SetFromToml(const KeyDesc& d, Config& cfg, const toml::node& n, std::string* err) {
  // Returns false so that a branch can report and leave in one statement. For port = [80] under
  // [server] the message names 'server.port', expected type 'int' and got '[]interface {}', with
  // an empty value, since NodeText has no text for an array.
  auto bad = [&](const char* want) {
    *err = fmt::format("'{}' expected type '{}', got unconvertible type '{}', value: '{}'",
                       FullKey(d), want, TomlTypeName(n), NodeText(n));
    return false;
  };
  switch (d.type) {
    case KeyType::Text:
      // Other scalars are taken as their text, so an unquoted password = 1234 is stored as "1234".
      if (n.is_table() || n.is_array()) return bad("string");
      *static_cast<std::string*>(d.field(cfg)) = NodeText(n);
      return true;
    case KeyType::List: {
      // Items are gathered here first, so a bad item halfway through an array does not leave the
      // field partly filled.
      std::vector<std::string> items;
      if (const auto* arr = n.as_array()) {
        for (const auto& item : *arr) {
          // Nested arrays and tables have no text form; without this test they would enter the
          // list as empty strings. The error then describes the whole array, not the item.
          if (item.is_table() || item.is_array()) return bad("[]string");
          items.push_back(NodeText(item));
        }
      } else if (n.is_table()) {
        return bad("[]string");
      } else {
        items.push_back(NodeText(n));
      }
      // The string field holds the whole list, joined with semicolons: ["a:1", "b:2"] becomes
      // "a:1;b:2".
      if (std::string(d.key) == "nameservers")
        *static_cast<std::string*>(d.field(cfg)) = Join(items, ";");
      else
        *static_cast<std::vector<std::string>*>(d.field(cfg)) = items;
      return true;
    }
    case KeyType::Int:
    case KeyType::Int64:
      // A boolean counts as 1 or 0. A floating-point number is refused even when it is whole, so
      // 80.0 ends in the error below.
      if (n.is_integer() || n.is_boolean()) {
        int64_t v = n.is_integer() ? *n.value<int64_t>() : (*n.value<bool>() ? 1 : 0);
        if (d.type == KeyType::Int)
          *static_cast<int*>(d.field(cfg)) = static_cast<int>(v);
        else
          *static_cast<long long*>(d.field(cfg)) = v;
        return true;
      }
      if (n.is_string()) {
        // The inner message is dropped because bad gives a better one, with the section and the
        // TOML type. On failure control falls through to it, so "80" is accepted and "80x"
        // reported.
        std::string ignored;
        if (SetFromText(d, cfg, *n.value<std::string>(), &ignored)) return true;
      }
      return bad("int");
    case KeyType::Bool:
      if (n.is_boolean()) {
        *static_cast<bool*>(d.field(cfg)) = *n.value<bool>();
        return true;
      }
      // Any non-zero integer is true, so 2 works here, while the quoted "2" goes through
      // SetFromText and is refused.
      if (n.is_integer()) {
        *static_cast<bool*>(d.field(cfg)) = *n.value<int64_t>() != 0;
        return true;
      }
      if (n.is_string()) {
        std::string ignored;
        if (SetFromText(d, cfg, *n.value<std::string>(), &ignored)) return true;
      }
      return bad("bool");
  }
  return false;
}

}  // namespace tamri::config_keys
