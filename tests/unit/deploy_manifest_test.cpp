// The deployment files under deploy/ parse, and agree with the service: the configuration they
// ship loads and validates with the service's own loader, the probes and the Service reach the
// port that configuration listens on, the Role grants exactly the Secret verbs the Kubernetes
// secret store uses, and every environment variable they set is one the service reads.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core/config.h"
#include "support/test_support.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::string kSource = TAMRI_SOURCE_DIR;
const std::string kKube = kSource + "deploy/kubernetes/";

// Every document of every manifest, keyed by "Kind/name".
std::map<std::string, YAML::Node> LoadManifests() {
  std::map<std::string, YAML::Node> out;
  for (const auto& entry : fs::directory_iterator(kKube)) {
    if (entry.path().extension() != ".yaml" || entry.path().filename() == "kustomization.yaml")
      continue;
    for (const YAML::Node& doc : YAML::LoadAllFromFile(entry.path().string())) {
      if (doc.IsNull()) continue;
      EXPECT_TRUE(doc["apiVersion"].IsScalar()) << entry.path();
      std::string key =
          doc["kind"].as<std::string>() + "/" + doc["metadata"]["name"].as<std::string>();
      EXPECT_FALSE(out.contains(key)) << "declared twice: " << key;
      out[key] = doc;
    }
  }
  return out;
}

struct Loaded {
  ConfigLoadOutcome outcome;
  Config cfg;
  std::string out;
};

Loaded LoadConfigFile(const std::string& path) {
  const char* argv[] = {"tamri", "-c", path.c_str()};
  Loaded l;
  std::string err;
  l.outcome = LoadConfig(3, argv, l.cfg, l.out, err);
  ApplyConfigDefaults(l.cfg);
  return l;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// The TAMRI_* names the service's sources mention, and the cache directory variable, which
// the image download cache reads.
std::set<std::string> KnownEnvironmentVariables() {
  std::set<std::string> names = {"TAMRI_CACHE_DIR"};
  std::regex name_re("\"(TAMRI_[A-Z0-9_]+)\"");
  for (const auto& entry : fs::recursive_directory_iterator(kSource + "src")) {
    if (!entry.is_regular_file()) continue;
    std::string text = ReadFile(entry.path().string());
    for (std::sregex_iterator it(text.begin(), text.end(), name_re), end; it != end; ++it)
      names.insert((*it)[1]);
  }
  return names;
}

// A container port given by name or number, as its number.
int ResolvePort(const YAML::Node& port, const YAML::Node& container) {
  if (port.IsScalar()) {
    for (const auto& p : container["ports"])
      if (p["name"] && p["name"].as<std::string>() == port.as<std::string>())
        return p["containerPort"].as<int>();
    try {
      return port.as<int>();
    } catch (const YAML::Exception&) {
    }
  }
  return -1;
}

TEST(DeployManifests, KustomizationListsEveryManifest) {
  YAML::Node k = YAML::LoadFile(kKube + "kustomization.yaml");
  std::set<std::string> listed;
  for (const auto& r : k["resources"]) listed.insert(r.as<std::string>());
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(kKube))
    if (entry.path().extension() == ".yaml" && entry.path().filename() != "kustomization.yaml")
      present.insert(entry.path().filename().string());
  EXPECT_EQ(listed, present);
}

TEST(DeployManifests, DeploymentAgreesWithConfigurationAndService) {
  auto m = LoadManifests();
  ASSERT_TRUE(m.contains("Deployment/tamri"));
  ASSERT_TRUE(m.contains("ConfigMap/tamri-config"));
  ASSERT_TRUE(m.contains("Service/tamri"));
  const YAML::Node& deploy = m["Deployment/tamri"];
  const YAML::Node pod = deploy["spec"]["template"]["spec"];
  ASSERT_EQ(pod["containers"].size(), 1u);
  const YAML::Node c = pod["containers"][0];

  // The configuration file: mounted from the ConfigMap where the -c argument names it.
  std::vector<std::string> args = c["args"].as<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 2u);
  ASSERT_EQ(args[0], "-c");
  fs::path config_path = args[1];
  std::string config_volume;
  for (const auto& vm : c["volumeMounts"])
    if (fs::path(vm["mountPath"].as<std::string>()) == config_path.parent_path())
      config_volume = vm["name"].as<std::string>();
  ASSERT_FALSE(config_volume.empty()) << "nothing mounted at " << config_path.parent_path();
  std::string configmap;
  for (const auto& v : pod["volumes"])
    if (v["name"].as<std::string>() == config_volume)
      configmap = v["configMap"]["name"].as<std::string>();
  ASSERT_EQ(configmap, "tamri-config");
  const YAML::Node data = m["ConfigMap/tamri-config"]["data"];
  ASSERT_TRUE(data[config_path.filename().string()]) << config_path.filename();

  // It loads and validates with the service's own loader, as the cloud platform.
  TempDir dir;
  std::string file = dir.File(config_path.filename().string());
  WriteFile(file, data[config_path.filename().string()].as<std::string>());
  Loaded l = LoadConfigFile(file);
  ASSERT_FALSE(l.outcome.exit) << l.out;
  auto valid = ValidateConfig(l.cfg);
  EXPECT_TRUE(valid.has_value()) << valid.error().message();
  EXPECT_EQ(l.cfg.Platform->Type, "cloud");
  // Secrets come from the Secret, never from the ConfigMap.
  EXPECT_TRUE(l.cfg.Http->JWTSecret.empty() && l.cfg.Http->EncryptionKey.empty());
  EXPECT_TRUE(l.cfg.DB->Password.empty() && l.cfg.MQ->SecretKey.empty() &&
              l.cfg.OAuth->ClientSecret.empty() && l.cfg.Jenkins->Password.empty());
  // The kubelet probes the pod address: the listener must take every interface.
  const std::string& host = l.cfg.Http->Host;
  EXPECT_TRUE(host.empty() || host == "0.0.0.0" || host == "::") << host;
  const int port = l.cfg.Http->Port;
  ASSERT_GT(port, 0);

  // Probes: the paths the service answers, on the port it listens on.
  struct Probe {
    const char* field;
    const char* path;
  };
  for (const Probe& p : {Probe{"livenessProbe", "/livez"}, Probe{"readinessProbe", "/readyz"},
                         Probe{"startupProbe", "/livez"}}) {
    SCOPED_TRACE(p.field);
    ASSERT_TRUE(c[p.field]);
    EXPECT_EQ(c[p.field]["httpGet"]["path"].as<std::string>(), p.path);
    EXPECT_EQ(ResolvePort(c[p.field]["httpGet"]["port"], c), port);
  }

  // The Service selects this pod and sends to the same port.
  const YAML::Node svc = m["Service/tamri"]["spec"];
  for (const auto& [k, v] : svc["selector"].as<std::map<std::string, std::string>>())
    EXPECT_EQ(deploy["spec"]["template"]["metadata"]["labels"][k].as<std::string>(), v) << k;
  ASSERT_EQ(svc["ports"].size(), 1u);
  EXPECT_EQ(ResolvePort(svc["ports"][0]["targetPort"], c), port);
}

TEST(DeployManifests, CacheVolumeSecretsAndSecurity) {
  auto m = LoadManifests();
  const YAML::Node pod = m["Deployment/tamri"]["spec"]["template"]["spec"];
  const YAML::Node c = pod["containers"][0];

  // The download cache: the claim is mounted where TAMRI_CACHE_DIR points.
  std::map<std::string, YAML::Node> env;
  for (YAML::Node e : c["env"]) env[e["name"].as<std::string>()] = e;
  ASSERT_TRUE(env.contains("TAMRI_CACHE_DIR"));
  std::string cache_dir = env["TAMRI_CACHE_DIR"]["value"].as<std::string>();
  EXPECT_EQ(cache_dir, "/download_cache/");
  std::string cache_volume;
  for (const auto& v : pod["volumes"])
    if (v["persistentVolumeClaim"]) {
      cache_volume = v["name"].as<std::string>();
      EXPECT_TRUE(m.contains("PersistentVolumeClaim/" +
                             v["persistentVolumeClaim"]["claimName"].as<std::string>()));
    }
  bool mounted = false;
  for (const auto& vm : c["volumeMounts"])
    if (vm["name"].as<std::string>() == cache_volume)
      mounted = fs::path(vm["mountPath"].as<std::string>()) / "" == fs::path(cache_dir);
  EXPECT_TRUE(mounted);

  // Secrets travel as references to a Secret, in variables the service reads.
  std::set<std::string> known = KnownEnvironmentVariables();
  for (const char* name : {"TAMRI_JWT_SECRET", "TAMRI_ENCRYPTION_KEY", "TAMRI_DATABASE_PASSWORD",
                           "TAMRI_ROCKETMQ_SECRET_KEY", "TAMRI_OAUTH_CLIENT_SECRET"}) {
    ASSERT_TRUE(env.contains(name)) << name;
    EXPECT_TRUE(env[name]["valueFrom"]["secretKeyRef"]["name"]) << name;
    EXPECT_FALSE(env[name]["value"]) << name;
  }
  for (const auto& [name, _] : env) EXPECT_TRUE(known.contains(name)) << name;

  // Non-root, no privilege escalation, read-only root, no capabilities; bounded resources.
  EXPECT_TRUE(pod["securityContext"]["runAsNonRoot"].as<bool>());
  EXPECT_NE(pod["securityContext"]["runAsUser"].as<int>(), 0);
  EXPECT_FALSE(c["securityContext"]["allowPrivilegeEscalation"].as<bool>());
  EXPECT_TRUE(c["securityContext"]["readOnlyRootFilesystem"].as<bool>());
  EXPECT_EQ(c["securityContext"]["capabilities"]["drop"][0].as<std::string>(), "ALL");
  for (const char* kind : {"requests", "limits"})
    for (const char* res : {"cpu", "memory"})
      EXPECT_TRUE(c["resources"][kind][res]) << kind << "." << res;

  // The image runs as the same user the pod asks for.
  std::string dockerfile = ReadFile(kSource + "deploy/Dockerfile");
  std::smatch user;
  std::string last_stage = dockerfile.substr(dockerfile.rfind("\nFROM "));
  ASSERT_TRUE(std::regex_search(last_stage, user, std::regex("\nUSER ([0-9]+)")));
  EXPECT_EQ(std::stoi(user[1]), pod["securityContext"]["runAsUser"].as<int>());
}

// The Role grants the Secret verbs the Kubernetes secret store calls, and nothing else.
TEST(DeployManifests, RoleMatchesSecretStoreCalls) {
  std::string store = ReadFile(kSource + "src/platform/kube_platform.cpp");
  const std::map<std::string, std::string> verb_of = {{"GET", "get"},
                                                      {"POST", "create"},
                                                      {"PUT", "update"},
                                                      {"PATCH", "patch"},
                                                      {"DELETE", "delete"}};
  std::set<std::string> used;
  std::regex call_re("Call\\(\"([A-Z]+)\"");
  for (std::sregex_iterator it(store.begin(), store.end(), call_re), end; it != end; ++it)
    used.insert(verb_of.at((*it)[1]));
  ASSERT_FALSE(used.empty());

  auto m = LoadManifests();
  ASSERT_TRUE(m.contains("Role/tamri-secrets"));
  const YAML::Node rules = m["Role/tamri-secrets"]["rules"];
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["apiGroups"].as<std::vector<std::string>>(), std::vector<std::string>{""});
  EXPECT_EQ(rules[0]["resources"].as<std::vector<std::string>>(),
            std::vector<std::string>{"secrets"});
  auto verbs = rules[0]["verbs"].as<std::vector<std::string>>();
  EXPECT_EQ(std::set<std::string>(verbs.begin(), verbs.end()), used);

  // Bound to the account the pod runs as.
  const YAML::Node binding = m["RoleBinding/tamri-secrets"];
  EXPECT_EQ(binding["roleRef"]["name"].as<std::string>(), "tamri-secrets");
  std::string account =
      m["Deployment/tamri"]["spec"]["template"]["spec"]["serviceAccountName"].as<std::string>();
  EXPECT_TRUE(m.contains("ServiceAccount/" + account));
  EXPECT_EQ(binding["subjects"][0]["name"].as<std::string>(), account);
}

// The legacy installation: the example configuration with the secrets from the environment
// file loads and validates, and the unit starts the binary on it as an unprivileged user.
TEST(DeploySystemd, LegacyUnitAndConfiguration) {
  const std::string dir = kSource + "deploy/systemd/";
  std::string unit = ReadFile(dir + "tamri.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/local/bin/tamri -c /etc/tamri/config.toml\n"),
            std::string::npos);
  EXPECT_NE(unit.find("\nUser=tamri\n"), std::string::npos);
  EXPECT_NE(unit.find("\nEnvironment=TAMRI_PLATFORM_TYPE=legacy\n"), std::string::npos);

  std::set<std::string> known = KnownEnvironmentVariables();
  std::istringstream env_file(ReadFile(dir + "tamri.env.example"));
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (std::string line; std::getline(env_file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::string name = line.substr(0, line.find('='));
    EXPECT_TRUE(known.contains(name)) << name;
  }
  env.push_back(std::make_unique<ScopedEnv>("TAMRI_PLATFORM_TYPE", "legacy"));
  env.push_back(std::make_unique<ScopedEnv>("TAMRI_JENKINS_PASSWORD", "from-env-file"));
  Loaded l = LoadConfigFile(dir + "config.toml");
  ASSERT_FALSE(l.outcome.exit) << l.out;
  auto valid = ValidateConfig(l.cfg);
  EXPECT_TRUE(valid.has_value()) << valid.error().message();
  EXPECT_EQ(l.cfg.Platform->Type, "legacy");
  EXPECT_GT(l.cfg.Http->Port, 0);
  EXPECT_TRUE(l.cfg.DB->Password.empty() && l.cfg.Http->JWTSecret.empty());
}

}  // namespace
}  // namespace tamri
