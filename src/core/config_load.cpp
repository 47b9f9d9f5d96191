// Loading the configuration: command line, file and environment, and the process-wide record
// with its defaulting rules.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>

#include "core/config.h"
#include "core/config_keys.h"
#include "core/strings.h"

namespace tamri {
namespace {

using namespace config_keys;

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined, for lack of rights or because it is absent, gives false.
bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// Anything that exists and is not a directory passes, including pipes and devices, not just
// regular files.
bool IsFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Finds the configuration file the way the loader documents it; empty when none exists.
std::string FindConfigFile(const std::string& config_opt, std::string* searched) {
  std::string dir;
  std::string base = "config";
  bool search = true;
  if (config_opt.empty()) {
    // With the error_code overload a failure yields an empty path instead of an exception; the
    // search then uses names relative to the working directory.
    std::error_code ec;
    dir = std::filesystem::current_path(ec).string();
  } else if (IsDir(config_opt)) {
    dir = config_opt;
  } else {
    // Splits the option into directory and base name, dropping the last extension:
    // "/etc/tamri/app.toml" gives dir "/etc/tamri/" and base "app". Only the last dot counts, so
    // "app.prod.toml" keeps "app.prod".
    size_t slash = config_opt.rfind('/');
    std::string last = slash == std::string::npos ? config_opt : config_opt.substr(slash + 1);
    size_t dot = last.rfind('.');
    base = dot == std::string::npos ? last : last.substr(0, dot);
    if (slash == std::string::npos) {
      search = false;
    } else {
      dir = config_opt.substr(0, slash + 1);
    }
  }
  *searched = dir;
  if (!search) return "";
  // An empty dir must stay empty, since adding a slash would turn the search to the root
  // directory.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  static const char* exts[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                               "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
  // The order of the list decides: when config.json and config.toml both exist, config.json is
  // taken. The bare name without an extension comes last.
  for (const char* ext : exts) {
    std::string p = dir + base + "." + ext;
    if (IsFile(p)) return p;
  }
  if (IsFile(dir + base)) return dir + base;
  return "";
}

// Turns the null of an unset variable into an empty string, which std::string could not be built
// from directly. Callers therefore cannot tell an unset variable from an empty one.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The process-wide record. InitConfig replaces it and GetConfig completes it, both while holding
// g_config_mu.
Config g_config;
std::mutex g_config_mu;

// Read from the environment on each call, not remembered, and only the exact lower-case "true"
// switches it on.
bool TestMode() { return Getenv("TAMRI_TEST_MODE") == "true"; }

// The first argument that is neither an option nor an option's value, or null. Options that
// may go without a value (flags and booleans) take one only as --name=value. The scan stops at
// an unknown option, which the parser then reports.
const char* FirstPositional(int argc, const char* const* argv, const CLI::App& app) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // After "--" whatever follows is positional, even if it begins with a dash.
    if (a == "--") return i + 1 < argc ? argv[i + 1] : nullptr;
    if (a.size() < 2 || a[0] != '-') return argv[i];
    bool is_long = a.starts_with("--");
    // These forms carry their value in the same argument, as in --listen-port=80 or -p80, so there
    // is no following value to skip.
    if (is_long ? a.find('=') != std::string_view::npos : a.size() > 2) continue;
    const CLI::Option* opt = app.get_option_no_throw(std::string(a));
    if (!opt) return nullptr;
    // Skips the value of an option that requires one: in "-p 80 serve" the 80 is passed over and
    // "serve" is returned. Boolean options have a minimum of 0, so in "--db-debug false" the word
    // "false" is returned as a positional.
    if (opt->get_expected_min() >= 1) ++i;
  }
  return nullptr;
}

// The text of a boolean option as last given: "true" when it stands without a value.
std::optional<std::string> BoolOptionText(int argc, const char* const* argv, const KeyDesc& d) {
  std::optional<std::string> text;
  std::string long_name = std::string("--") + d.long_opt;
  std::string short_name = d.short_opt[0] ? std::string("-") + d.short_opt : "";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a == long_name || (!short_name.empty() && a == short_name)) {
      text = "true";
    } else if (a.starts_with(long_name + "=")) {
      text = std::string(a.substr(long_name.size() + 1));
    } else if (!short_name.empty() && a.starts_with(short_name + "=")) {
      text = std::string(a.substr(short_name.size() + 1));
    }
  }
  return text;
}

}  // namespace

// Works in stages: declare options, parse, find and read the file, fill the fields, then apply the
// environment. A return with exit set tells the caller to stop, with the text to show in out or
// err; cfg may be partly filled by then. A default outcome means that cfg is complete.
ConfigLoadOutcome LoadConfig(int argc, const char* const* argv, Config& cfg, std::string& out,
                             std::string& err) {
  CLI::App app{
      "tamri builds container operating-system images from operating-system software "
      "sources.\n\ntamri is the back-end service that turns RPM (yum) software sources into "
      "container operating systems: it manages sources, builds, tasks, images and users.",
      "tamri"};
  app.set_help_flag("-h,--help", "Show help information");
  app.allow_extras(false);
  app.positionals_at_end(false);

  std::string config_opt;
  app.add_option("-c,--config", config_opt, "Path to config file or directory");
  bool show_version = false;
  app.add_flag("-v,--version", show_version, "Show version information");
  std::string template_file;
  app.add_option("--template-file", template_file, "Path to template bin file for initial import");

  // Sized before the loop because CLI11 keeps references to the elements; growing these vectors
  // later would leave the options writing to freed memory. One index i ties together a key, its
  // raw text, its list and its option.
  std::vector<std::string> raw(Keys().size());
  std::vector<std::vector<std::string>> raw_lists(Keys().size());
  std::vector<CLI::Option*> opts(Keys().size());
  for (size_t i = 0; i < Keys().size(); ++i) {
    const KeyDesc& d = Keys()[i];
    // Builds the CLI11 name list, for example "-p,--listen-port", or just "--db-host" when there
    // is no short form.
    std::string names =
        std::string(d.short_opt[0] ? std::string("-") + d.short_opt + "," : "") + "--" + d.long_opt;
    if (d.type == KeyType::Bool) {
      // Zero or one value lets the option stand alone. default_str only affects the help text;
      // real defaults are set in the loop over the keys below.
      opts[i] = app.add_option(names, raw[i], d.help)->expected(0, 1)->default_str("false");
    } else if (d.type == KeyType::List) {
      opts[i] = app.add_option(names, raw_lists[i], d.help)->delimiter(',');
    } else {
      opts[i] = app.add_option(names, raw[i], d.help);
      if (d.def && d.def[0]) opts[i]->default_str(d.def);
    }
  }

  // Must follow the registration of the options, which it looks up to tell values from
  // positionals, and precede the parse, which could take the word after a boolean option as its
  // value.
  if (const char* command = FirstPositional(argc, argv, app)) {
    err = fmt::format("UnKnow Command: {}\n\n{}", command, app.help());
    return {true, 0};
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out = app.help();
    return {true, 0};
  } catch (const CLI::ParseError& e) {
    out = std::string(e.what()) + "\n";
    return {true, 1};
  }
  // Answered before the file search, so that the version can be shown without any configuration
  // file.
  if (show_version) {
    out = fmt::format("Version: {}\nCommit: {}\nToolchain: {}\n", BuildVersion(), BuildCommit(),
                      ToolchainVersion());
    return {true, 0};
  }

  std::string searched;
  std::string path = FindConfigFile(config_opt, &searched);
  if (path.empty()) {
    out = fmt::format("failed to read config file: Config File \"{}\" Not Found in \"[{}]\"\n",
                      config_opt.empty() ? "config" : config_opt, searched);
    return {true, 1};
  }
  toml::table file;
  try {
    file = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    out = fmt::format("failed to read config file: While parsing config: {}\n", e.description());
    return {true, 1};
  }

  // The first source that has the key wins: the command line, then the file, then the table's
  // default. A default of nullptr leaves the field as it was.
  for (size_t i = 0; i < Keys().size(); ++i) {
    const KeyDesc& d = Keys()[i];
    d.field(cfg);  // every section exists once its keys are bound
    const toml::node* node = nullptr;
    if (d.section[0]) {
      // A section name holding something other than a table counts as absent, and its keys fall
      // back to their defaults.
      if (const toml::node* sec = FindIgnoreCase(file, d.section); sec && sec->is_table())
        node = FindIgnoreCase(*sec->as_table(), d.key);
    }
    std::string e;
    bool given = opts[i]->count() > 0;
    if (given) {
      // The list is joined with commas because SetFromText splits at commas again. For booleans
      // the text comes from the arguments themselves, with CLI11's value as the fallback.
      bool ok = d.type == KeyType::List ? SetFromText(d, cfg, Join(raw_lists[i], ","), &e)
                : d.type == KeyType::Bool
                    ? SetFromText(d, cfg, BoolOptionText(argc, argv, d).value_or(raw[i]), &e)
                    : SetFromText(d, cfg, raw[i], &e);
      if (!ok) {
        out = fmt::format("invalid argument for --{}: {}\n", d.long_opt, e);
        return {true, 1};
      }
    } else if (node) {
      if (!SetFromToml(d, cfg, *node, &e)) {
        out = fmt::format("failed to unmarshal config: 1 error(s) decoding:\n\n* {}\n", e);
        return {true, 1};
      }
    } else if (d.def) {
      SetFromText(d, cfg, d.def, &e);
    }
  }
  // This key sits at the top level of the file and is not in Keys(), so it is handled apart from
  // the loop.
  if (const toml::node* tf = FindIgnoreCase(file, "TemplateFile")) {
    if (tf->is_table() || tf->is_array()) {
      out = fmt::format(
          "failed to unmarshal config: 1 error(s) decoding:\n\n* 'TemplateFile' expected type "
          "'string', got unconvertible type '{}'\n",
          TomlTypeName(*tf));
      return {true, 1};
    }
    cfg.TemplateFile = NodeText(*tf);
  }

  // Runs after the loop, so an environment variable beats both the file and the option for the
  // fields it covers. The template option is applied afterwards and therefore beats its variable.
  LoadConfigFromEnv(cfg);
  if (!template_file.empty()) cfg.TemplateFile = template_file;
  return {};
}

void LoadConfigFromEnv(Config& cfg) {
  // An empty variable is ignored, so the environment can replace a value but not blank it.
  auto set = [](const char* name, std::string& field) {
    std::string v = Getenv(name);
    if (!v.empty()) field = v;
  };
  // Creates the section when it is missing, unlike the other variables here, which are skipped if
  // their section does not exist. It comes first so that the two server secrets below then find
  // the section.
  if (std::string v = Getenv("TAMRI_PLATFORM_TYPE"); !v.empty()) {
    if (!cfg.Http) cfg.Http.emplace();
    cfg.Http->Type = v;
  }
  if (cfg.Http) {
    set("TAMRI_JWT_SECRET", cfg.Http->JWTSecret);
    set("TAMRI_ENCRYPTION_KEY", cfg.Http->EncryptionKey);
  }
  if (cfg.Jenkins) {
    set("TAMRI_JENKINS_URL", cfg.Jenkins->URL);
    set("TAMRI_JENKINS_USERNAME", cfg.Jenkins->Username);
    set("TAMRI_JENKINS_PASSWORD", cfg.Jenkins->Password);
    set("TAMRI_JENKINS_REGISTRY_SECRET_NAME", cfg.Jenkins->RegistrySecretName);
    // Only "true" in any letter case enables signing; other non-empty texts turn it off, even "1",
    // which SetFromText would accept.
    if (std::string v = Getenv("TAMRI_JENKINS_COSIGN_ENABLED"); !v.empty())
      cfg.Jenkins->CosignEnabled = ToLower(v) == "true";
    set("TAMRI_JENKINS_COSIGN_KEY_NAME", cfg.Jenkins->CosignKeyName);
  }
  if (cfg.MQ) set("TAMRI_ROCKETMQ_CONSUMER_GROUP", cfg.MQ->ConsumerGroup);
  set("TAMRI_TEMPLATE_FILE", cfg.TemplateFile);
  // The remaining secrets, so that a deployment can keep them out of the configuration file.
  if (cfg.DB) set("TAMRI_DATABASE_PASSWORD", cfg.DB->Password);
  if (cfg.MQ) set("TAMRI_ROCKETMQ_SECRET_KEY", cfg.MQ->SecretKey);
  if (cfg.OAuth) set("TAMRI_OAUTH_CLIENT_SECRET", cfg.OAuth->ClientSecret);
}

// Loads into a local record and publishes it only on success, so a failed load leaves g_config
// untouched. In test mode the arguments are not even looked at.
ConfigLoadOutcome InitConfig(int argc, const char* const* argv) {
  if (TestMode()) return {};
  std::string out, err;
  Config cfg;
  ConfigLoadOutcome r = LoadConfig(argc, argv, cfg, out, err);
  if (!out.empty()) {
    std::cout << out;
    std::cout.flush();
  }
  if (!err.empty()) {
    std::cerr << err;
    std::cerr.flush();
  }
  if (!r.exit) {
    std::lock_guard lock(g_config_mu);
    g_config = std::move(cfg);
  }
  return r;
}

// GetConfig runs this on each call, so it has to give the same result when repeated. A non-empty
// server type overrides Platform, and "cloud" is used only if neither is set. The key name is
// filled here too, because a file may set it to an empty string and a record made without
// LoadConfig may lack the section.
void ApplyConfigDefaults(Config& cfg) {
  if (cfg.Http && !cfg.Http->Type.empty()) cfg.Platform = PlatformConfig{cfg.Http->Type};
  if (!cfg.Platform) cfg.Platform = PlatformConfig{"cloud"};
  if (!cfg.Jenkins) cfg.Jenkins.emplace();
  if (cfg.Jenkins->CosignKeyName.empty()) cfg.Jenkins->CosignKeyName = "image-sign-key";
  if (!cfg.MQ) cfg.MQ.emplace();
}

Config& GetConfig() {
  // The mutex is not recursive: ApplyConfigDefaults and TestMode run under it and must not call
  // GetConfig.
  std::lock_guard lock(g_config_mu);
  // Test mode rebuilds the record on each call, so changes made through an earlier reference do
  // not survive the next one. LogConfig is filled by position and depends on its member order.
  if (TestMode()) {
    Config c;
    c.Http = HttpConfig{};
    c.Http->Type = "cloud";
    c.Logging = LogConfig{"info", "stdout", "tamri-server.log", "time", 10, "24h", 5};
    c.Platform = PlatformConfig{"cloud"};
    g_config = std::move(c);
  }
  ApplyConfigDefaults(g_config);
  return g_config;
}

std::string GetPlatformType() {
  // Checked before the record, so the variable also works in test mode, where the record's type is
  // fixed to "cloud". The result is lower-cased, so callers can compare it directly.
  if (std::string v = Getenv("TAMRI_PLATFORM_TYPE"); !v.empty()) return ToLower(v);
  Config& c = GetConfig();
  if (c.Http && !c.Http->Type.empty()) return ToLower(c.Http->Type);
  return "cloud";
}

}  // namespace tamri
