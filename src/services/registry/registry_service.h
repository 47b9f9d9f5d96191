// Registries: the `registry` row and request records, and the operations handlers and other
// slices call (create, update, delete, lookups, the current registry), and the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/page.h"
#include "core/service.h"
#include "core/timefmt.h"
#include "platform/platform.h"

namespace tamri::registry {

// A row of the `registry` table. Rows handed out by this service carry an empty Password unless
// the function says it decrypts it.
struct RegistryDAO {
  int64_t ID = 0;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  std::string URL;
  std::string AuthSecretName;
  std::string PublishProject;
  std::string TestProject;
  std::string CertSecretName;
  std::string Username;
  std::string Password;
  bool SSLVerify = false;
};

using RegistryPage = Page<RegistryDAO>;

// The body of the create and update requests.
struct Registry {
  int64_t ID = 0;
  std::string URL;
  std::string Username;
  std::string Password;
  std::string PublishProject;
  std::string TestProject;
  bool SSLVerify = false;
};

// The request printed as {ID:1 URL:... Username:... Password: PublishProject:... TestProject:...
// SSLVerify:true}; the password is always printed empty.
std::string FormatRegistry(const Registry& r);

// The Docker configuration document kept in the registry's secret under ".dockerconfigjson".
std::string buildDockerConfig(std::string_view host, std::string_view username,
                              std::string_view password);

// The secret name for a new registry: the configured (or default) shared name on the "legacy"
// platform, "registry-auth-" and 8 random hexadecimal characters elsewhere.
Result<std::string> RegistrySecretName();

Result<void> CreateRegistry(const Registry& req);
Result<void> UpdateRegistry(const Registry& req);
// Returns the deleted row.
Result<RegistryDAO> DeleteRegistry(int64_t id);
// A missing row: the "record not found" error.
Result<RegistryDAO> GetRegistryByID(int64_t id);
Result<RegistryPage> GetRegistryList(int64_t page, int64_t page_size);

// The registry the rest of the system uses: the row with the newest updated_at. No row at all:
// ErrorKind::NotFound.
Result<RegistryDAO> GetCurrentRegistry();

// The same rows with Password holding the usable password, for registry clients. Stored values
// sealed with server.encryptionKey are decrypted; a value that cannot be decrypted (damaged, other
// key, or no key configured) is an error, never an empty password.
Result<RegistryDAO> GetRegistryWithPassword(int64_t id);
Result<RegistryDAO> GetCurrentRegistryWithPassword();

class RegistryService : public Service {
 public:
  // `secrets`: the store of the registries' log-in secrets.
  explicit RegistryService(Platform* secrets)
      : Service(NewLogger("registry"), "registry service"), secrets_(secrets) {}
  std::string Name() const override { return "RegistryService"; }
  // Installs the secret store for the functions above, then migrates the tables.
  Result<void> Init() override;

 private:
  Platform* secrets_;
};

}  // namespace tamri::registry
