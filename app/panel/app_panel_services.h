// The panel's services of the running app, made once: the HTTP client that
// follows the app's proxy choice, the session storage with its secrets in
// the system keychain, host discovery and racing, the remote configuration
// from the sources the signed configuration asset lists, and the route
// notifier. The deployment's fallback engine is not part of this build: its
// place is taken by an engine that never starts, so a panel that no route
// reaches leaves the app on its cached configuration.
#pragma once

#include <QNetworkAccessManager>
#include <functional>
#include <memory>

#include "app/panel/config_notifier.h"
#include "app/panel/config_service.h"
#include "app/panel/dns_txt_service.h"
#include "app/panel/domain_racing_service.h"
#include "app/panel/secret_store.h"
#include "app/panel/storage_service.h"
#include "app/panel/user_notifier.h"

namespace norvane::panel {

// A fallback engine that is never there.
class AbsentFallbackEngine final : public FallbackProxyService {
 public:
  bool active() const override { return false; }
  bool hasLinks() const override { return false; }
  QCoro::Task<bool> init(QStringList) override { co_return false; }
  QCoro::Task<bool> reinit() override { co_return false; }
  QCoro::Task<> stopAndRestore() override { co_return; }
  void markStopped() override {}
};

class AppPanelServices {
 public:
  // The process-wide services over the app's preference store; the user
  // agent is read at each request.
  static AppPanelServices& instance(Preferences& preferences, std::function<QString()> userAgent);

  std::shared_ptr<PanelServices> services() const { return services_; }

 private:
  AppPanelServices(Preferences& preferences, std::function<QString()> userAgent);

  QNetworkAccessManager client_;
  KeychainSecretStore secrets_;
  StorageService storage_;
  DnsTxtService dnsTxt_;
  DomainRacingService racing_;
  ConfigService configs_;
  AbsentFallbackEngine fallback_;
  ConfigNotifier notifier_;
  std::shared_ptr<PanelServices> services_;
};

}  // namespace norvane::panel
