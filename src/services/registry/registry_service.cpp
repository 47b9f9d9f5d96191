// The registry operations: secrets of the log-ins, password sealing, and the service lifecycle.
#include "services/registry/registry_service.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>

#include "core/config.h"
#include "core/log.h"
#include "core/secretbox.h"
#include "core/strings.h"
#include "core/util.h"
#include "db/db.h"
#include "platform/database_platform.h"
#include "platform/platform.h"
#include "services/registry/registry_store.h"

namespace tamri::registry {
namespace {

// Keeps registries as database rows, each naming a Docker log-in secret in the platform's secret
// store. Create, update and delete act on the secret first, so when the store refuses, the row is
// left as it was. Passwords go in through StoredPassword, which seals them if a key is configured,
// and come out through UsablePassword; the ordinary reads blank them. RegistryService::Init has to
// run before the changing operations, since it installs the secret store and migrates the tables.
constexpr const char* kDefaultLegacySecretName = "tamri-registry-auth";
// The entry name Kubernetes requires in a secret of its dockerconfigjson type.
constexpr const char* kDockerConfigKey = ".dockerconfigjson";

const Log& L() {
  static const Log log = NewLogger("registry");
  return log;
}

// Asks for the database on each call, so an operation that runs before the connection exists gets
// an error instead of a null pointer.
Result<db::Database*> Handle() {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  return d;
}

// The secret store the registered service was constructed with (installed by its Init).
std::atomic<Platform*> g_secrets{nullptr};

// The pointer is null until Init has stored it, and an earlier call fails here.
Result<Platform*> SecretStore() {
  Platform* p = g_secrets.load();
  if (!p) return Fail("平台未初始化");
  return p;
}

// The configured password key, or none when passwords are kept as entered.
Result<std::optional<SecretBox>> PasswordBox() {
  const Config& cfg = GetConfig();
  // There are three outcomes: an error for a malformed key, success without a box when no key is
  // set, and success with one. Callers therefore test `!box` first and `!*box` second.
  if (!cfg.Http || cfg.Http->EncryptionKey.empty()) return std::optional<SecretBox>();
  auto box = SecretBox::FromHex(cfg.Http->EncryptionKey);
  if (!box) return Fail("server.encryptionKey必须是64个十六进制字符");
  return std::optional<SecretBox>(std::move(*box));
}

// The value written to the password column.
Result<std::string> StoredPassword(const std::string& password) {
  auto box = PasswordBox();
  if (!box) return Fail(box.error());
  // UsablePassword later recognises such a value by its missing seal and returns it unchanged.
  if (!*box) return password;
  auto sealed = (*box)->Seal(password);
  if (!sealed) return Fail(Wrapf(sealed.error(), "镜像仓库密码加密失败: {}", sealed.error()));
  return sealed;
}

// Goes by the stored value, not by the configuration, so rows saved before a key was set stay
// readable after one is added. A sealed value without a key is an error, because returning it
// would pass the sealed text off as the password.
Result<std::string> UsablePassword(const RegistryDAO& row) {
  if (!SecretBox::IsSealed(row.Password)) return row.Password;
  auto box = PasswordBox();
  if (!box) return Fail(box.error());
  if (!*box)
    return Fail(fmt::format("镜像仓库 {} 的密码已加密保存，但未配置 server.encryptionKey", row.ID));
  auto plain = (*box)->Open(row.Password);
  if (!plain)
    return Fail(Wrapf(plain.error(), "镜像仓库 {} 的密码解密失败: {}", row.ID, plain.error()));
  return plain;
}

// Takes the row by value so that callers can move theirs in; the other fields, AuthSecretName
// among them, are kept.
RegistryDAO WithoutPassword(RegistryDAO row) {
  row.Password.clear();
  return row;
}

// The stored row of a registry, its password still as stored.
Result<RegistryDAO> LoadRegistry(int64_t id) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto row = StoreGetRegistry(**d, id);
  if (!row) {
    L().Errorf("获取镜像仓库信息失败: {}", row.error());
    return Fail(row.error());
  }
  return row;
}

// The current registry is the first row of a one-row page, so the order used by
// StoreListRegistries decides which one it is. An empty table gives NotFound, which callers can
// tell apart from a database failure.
Result<RegistryDAO> CurrentRow() {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto list = StoreListRegistries(**d, 1, 1);
  if (!list) return Fail(list.error());
  if (list->items.empty()) return Fail("未配置镜像仓库", ErrorKind::NotFound);
  return std::move(list->items.front());
}

// Accepts a whole Result so that it can wrap a loader directly; a load error passes through
// untouched.
Result<RegistryDAO> Decrypted(Result<RegistryDAO> row) {
  if (!row) return row;
  auto password = UsablePassword(*row);
  if (!password) {
    L().Errorf("{}", password.error());
    return Fail(password.error());
  }
  row->Password = std::move(*password);
  return row;
}

// Uses the password as entered, never the sealed column value, because whoever logs in with this
// secret cannot unseal it.
SecretData DockerConfigSecret(const Registry& req) {
  return {{kDockerConfigKey,
           buildDockerConfig(RemoveHTTPProtocol(req.URL), req.Username, req.Password)}};
}

}  // namespace

// The password is left blank on purpose, as this text goes into the audit log. Doubled braces
// print as single ones.
std::string FormatRegistry(const Registry& r) {
  return fmt::format(
      "{{ID:{} URL:{} Username:{} Password: PublishProject:{} TestProject:{} SSLVerify:{}}}", r.ID,
      r.URL, r.Username, r.PublishProject, r.TestProject, r.SSLVerify);
}

std::string buildDockerConfig(std::string_view host, std::string_view username,
                              std::string_view password) {
  // The host is escaped as a JSON string so that odd input cannot break the document; ordinary
  // host names and ports are unchanged by it.
  std::string quoted = nlohmann::json(std::string(host)).dump();
  // Docker expects Base64 of "username:password" here. The Base64 alphabet has no quotes or
  // backslashes, so the result needs no JSON escaping, unlike the host.
  std::string auth = Base64Encode(std::string(username) + ":" + std::string(password));
  return fmt::format(
      "{{\n        \"auths\": {{\n            {}: {{\n                \"auth\": \"{}\"\n"
      "            }}\n        }}\n    }}",
      quoted, auth);
}

// The legacy platform uses one fixed name, from the configuration or the default. Elsewhere each
// call draws a new random suffix, so the result must be stored with the row: calling again would
// not find the same secret.
Result<std::string> RegistrySecretName() {
  if (GetPlatformType() == "legacy") {
    const Config& cfg = GetConfig();
    if (cfg.Jenkins && !cfg.Jenkins->RegistrySecretName.empty()) {
      L().Debugf("使用配置的registry secret名称: {}", cfg.Jenkins->RegistrySecretName);
      return cfg.Jenkins->RegistrySecretName;
    }
    L().Debugf("使用默认registry secret名称: {}", kDefaultLegacySecretName);
    return std::string(kDefaultLegacySecretName);
  }
  auto suffix = GenerateRandomString(8);
  if (!suffix) {
    L().Errorf("生成随机数失败: {}", suffix.error());
    return Fail(suffix.error());
  }
  std::string name = "registry-auth-" + *suffix;
  L().Debugf("生成随机registry secret名称: {}", name);
  return name;
}

Result<void> CreateRegistry(const Registry& req) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto store = SecretStore();
  if (!store) return Fail(store.error());
  auto secret_name = RegistrySecretName();
  if (!secret_name) return Fail(secret_name.error());
  // Sealing comes before any side effect so that a key problem leaves nothing behind.
  auto password = StoredPassword(req.Password);
  if (!password) return Fail(password.error());

  // The secret comes before the row, so that no row can name a secret whose creation failed.
  if (auto r = (*store)->Create(*secret_name, DockerConfigSecret(req), "DockerConfigJson"); !r) {
    L().Errorf("创建 Secret 失败: {}", r.error());
    return r;
  }
  RegistryDAO row;
  row.URL = req.URL;
  row.AuthSecretName = *secret_name;
  row.PublishProject = req.PublishProject;
  row.TestProject = req.TestProject;
  row.Username = req.Username;
  // The column gets the value from StoredPassword, while the secret created above holds the
  // password as entered.
  row.Password = *password;
  row.SSLVerify = req.SSLVerify;
  if (auto r = StoreCreateRegistry(**d, row); !r) {
    L().Errorf("创建镜像仓库失败: {}", r.error());
    // Takes back the secret so that a failed insert does not leave one without a row. If this
    // fails too, it is only logged, and the caller still gets the insert's error.
    if (auto del = (*store)->Delete(*secret_name); !del)
      L().Errorf("删除 Secret 失败: {}", del.error());
    return r;
  }
  L().Info("创建镜像仓库成功");
  return {};
}

Result<void> UpdateRegistry(const Registry& req) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  // The stored row is needed for its AuthSecretName: the secret is rewritten under its existing
  // name, not a newly generated one.
  auto row = LoadRegistry(req.ID);
  if (!row) return Fail(row.error());
  auto password = StoredPassword(req.Password);
  if (!password) return Fail(password.error());
  // All six columns are written, empty values included, so a request replaces the settings as a
  // whole. AuthSecretName is not among them and stays fixed.
  ColumnValues columns = {{"url", req.URL},
                          {"publish_project", req.PublishProject},
                          {"test_project", req.TestProject},
                          {"username", req.Username},
                          {"password", db::Secret(*password)},
                          {"ssl_verify", req.SSLVerify}};
  auto store = SecretStore();
  if (!store) return Fail(store.error());
  L().Debugf("更新registry secret [name:{}]", row->AuthSecretName);
  if (auto r = (*store)->Update(row->AuthSecretName, DockerConfigSecret(req)); !r) {
    L().Errorf("更新 Secret 失败: {}", r.error());
    return r;
  }
  if (auto r = StoreUpdateRegistry(**d, req.ID, columns); !r) {
    L().Errorf("更新镜像仓库失败: {}", r.error());
    return r;
  }
  L().Infof("更新镜像仓库成功,ID:{}", req.ID);
  return {};
}

Result<RegistryDAO> DeleteRegistry(int64_t id) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  // Loaded before anything is removed, because the row names the secret to delete and is also what
  // the caller gets back.
  auto row = LoadRegistry(id);
  if (!row) return Fail(row.error());
  auto store = SecretStore();
  if (!store) return Fail(store.error());
  // If this fails the row survives with the secret's name, so the deletion can be tried again.
  if (auto r = (*store)->Delete(row->AuthSecretName); !r) {
    L().Errorf("删除 Secret 失败: {}", r.error());
    return Fail(r.error());
  }
  if (auto r = StoreDeleteRegistry(**d, id); !r) {
    L().Errorf("删除镜像仓库失败: {}", r.error());
    return Fail(r.error());
  }
  L().Infof("删除镜像仓库成功,ID:{}", id);
  return WithoutPassword(std::move(*row));
}

Result<RegistryDAO> GetRegistryByID(int64_t id) {
  auto row = LoadRegistry(id);
  if (!row) return row;
  return WithoutPassword(std::move(*row));
}

Result<RegistryPage> GetRegistryList(int64_t page, int64_t page_size) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto list = StoreListRegistries(**d, page, page_size);
  if (!list) return Fail(list.error());
  // Cleared whether sealed or not, so that not even the stored form reaches the caller.
  for (auto& row : list->items) row.Password.clear();
  return list;
}

Result<RegistryDAO> GetCurrentRegistry() {
  auto row = CurrentRow();
  if (!row) return row;
  return WithoutPassword(std::move(*row));
}

// The returned row carries the plain password, so callers must keep it out of logs and answers.
Result<RegistryDAO> GetRegistryWithPassword(int64_t id) { return Decrypted(LoadRegistry(id)); }

Result<RegistryDAO> GetCurrentRegistryWithPassword() { return Decrypted(CurrentRow()); }

Result<void> RegistryService::Init() {
  L().Info("initializing registry service");
  // Only a raw pointer is kept, so the platform object must outlive every operation that uses it.
  g_secrets.store(secrets_);
  if (!db::DB()) {
    L().Error("数据库连接未初始化");
    return Fail("数据库连接未初始化");
  }
  if (auto r = db::MigrateModels({RegistryTable(), SecretTable()}); !r) {
    L().Errorf("初始化数据库表失败: {}", r.error());
    return Fail(r.error());
  }
  // Built only to test the key: a malformed one fails Init here instead of surfacing when the
  // first password is saved.
  auto box = PasswordBox();
  if (!box) {
    L().Error(box.error().message());
    return Fail(box.error());
  }
  // Running without a key is allowed, so this is a warning and Init still succeeds.
  if (!*box) L().Warn("未配置 server.encryptionKey，镜像仓库密码将按原样（明文）保存在数据库中");
  return {};
}

}  // namespace tamri::registry
