#include "app/services.h"

#include "core/log.h"
#include "core/service.h"
#include "services/audit/audit_service.h"
#include "services/auth/auth_service.h"
#include "services/customconfig/customconfig_service.h"
#include "services/imagesign/imagesign_service.h"
#include "services/registry/registry_service.h"
#include "services/repo/repo_service.h"
#include "services/role/role_service.h"
#include "services/template/template_service.h"
#include "services/user/user_service.h"
#include "services/webhook/webhook_service.h"

namespace tamri {

void StartServices() {
  ServiceRegistry& reg = Registry();
  reg.addService(std::make_shared<role::RoleService>());
  reg.addService(std::make_shared<user::UserService>());
  reg.addService(std::make_shared<auth::AuthService>());
  reg.addService(std::make_shared<audit::AuditService>());
  reg.addService(std::make_shared<data_template::TemplateService>());
  reg.addService(std::make_shared<repo::RepoService>());
  reg.addService(std::make_shared<registry::RegistryService>());
  reg.addService(std::make_shared<customconfig::CustomConfigService>());
  reg.addService(std::make_shared<webhook::WebhookService>());
  reg.addService(std::make_shared<imagesign::ImageSignService>());
  NewLogger("service").Info("launching all services");
  reg.startServices();
}

}  // namespace tamri
