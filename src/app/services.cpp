/*
 * Builds the list of services with their outside dependencies and brings them up. StartServices
 * offers each one to the registry, publishes the combined result to the readiness probe, then
 * starts the registry. Finished tasks reach the webhook queue through a callback handed to the
 * task service.
 */
#include "app/services.h"

#include "app/operations.h"
#include "core/log.h"
#include "services/artifact/artifact_service.h"
#include "services/audit/audit_service.h"
#include "services/auth/auth_service.h"
#include "services/build/build_service.h"
#include "services/customconfig/customconfig_service.h"
#include "services/imagedownload/imagedownload_service.h"
#include "services/imagesign/imagesign_service.h"
#include "services/manifest_list/manifest_list_service.h"
#include "services/registry/registry_service.h"
#include "services/repo/repo_service.h"
#include "services/role/role_service.h"
#include "services/task/task_service.h"
#include "services/template/template_service.h"
#include "services/user/user_service.h"
#include "services/webhook/webhook_manager.h"
#include "services/webhook/webhook_service.h"

namespace tamri {

namespace {

// Task completion's events go to the webhook manager's queue (pushing never blocks).
void PushTaskEvent(task::WebhookEvent e) {
  webhook::GetWebhookManager().Events().PushEvent(std::move(e));
}

}  // namespace

// Each call creates new instances. The raw pointers in deps stay owned by the caller, while the
// registry client factory is shared.
std::vector<std::shared_ptr<Service>> NewServices(const ServiceDeps& deps) {
  return {
      std::make_shared<role::RoleService>(),
      std::make_shared<user::UserService>(),
      std::make_shared<auth::AuthService>(deps.secrets),
      std::make_shared<audit::AuditService>(),
      std::make_shared<data_template::TemplateService>(),
      std::make_shared<repo::RepoService>(),
      std::make_shared<registry::RegistryService>(deps.secrets),
      std::make_shared<customconfig::CustomConfigService>(),
      std::make_shared<webhook::WebhookService>(),
      std::make_shared<imagesign::ImageSignService>(deps.secrets),
      std::make_shared<build::BuildService>(),
      std::make_shared<artifact::ArtifactService>(),
      std::make_shared<task::TaskService>(
          deps.ci, deps.clock,
          task::TaskServiceDeps{.messages = deps.messages,
                                .registry_clients = deps.registry_clients,
                                .push_event = PushTaskEvent}),
      std::make_shared<manifest_list::ManifestListService>(deps.registry_clients),
      std::make_shared<imagedownload::ImageDownloadService>(deps.registry_clients, deps.clock),
  };
}

void StartServices(const ServiceDeps& deps) {
  ServiceRegistry& reg = Registry();
  bool all = true;
  // addService stands left of && so that it runs even after an earlier failure. Results of true,
  // false, true leave the flag false, yet all three services were offered.
  for (auto& service : NewServices(deps)) all = reg.addService(std::move(service)) && all;
  // Covers initialisation only: it is set before the launch below, so readiness does not wait for
  // startServices.
  SetServicesInitialised(all);
  NewLogger("service").Info("launching all services");
  reg.startServices();
}

}  // namespace tamri
