// The panel's services of the running app, made once: the HTTP client that
// follows the app's proxy choice, the session storage with its secrets in
// the system keychain, host discovery and racing, the remote configuration
// from the sources the signed configuration asset lists, the route notifier,
// and the fallback engine the core runs when no route reaches the panel.
#pragma once

#include <QNetworkAccessManager>
#include <functional>
#include <memory>

#include "app/panel/config_notifier.h"
#include "app/panel/config_service.h"
#include "app/panel/dns_txt_service.h"
#include "app/panel/domain_racing_service.h"
#include "app/panel/fallback_proxy_service.h"
#include "app/panel/secret_store.h"
#include "app/panel/storage_service.h"
#include "app/panel/subscribe_decryptor.h"
#include "app/panel/user_notifier.h"

namespace norvane::panel {

class AppPanelServices {
 public:
  // The process-wide services over the app's preference store; the user
  // agent is read at each request; the fallback engine runs in the core.
  // The configuration sources are the signed asset's unless `sources` is
  // given (an end-to-end test's own panel), the subscription keys are the
  // deployment's unless `keys` is given, and the fallback engine's settings
  // the standard ones unless `fallback` is given (a test keeps its health
  // check and DNS on loopback); the first call makes them.
  static AppPanelServices& instance(Preferences& preferences, std::function<QString()> userAgent, FallbackCoreLink core,
                                    ConfigService::SourcesLoader sources = {},
                                    std::optional<SubscribeKeys> keys = std::nullopt,
                                    std::optional<FallbackSettings> fallback = std::nullopt);

  std::shared_ptr<PanelServices> services() const { return services_; }

 private:
  AppPanelServices(Preferences& preferences, std::function<QString()> userAgent, FallbackCoreLink core,
                   ConfigService::SourcesLoader sources, SubscribeKeys keys, FallbackSettings fallback);

  QNetworkAccessManager client_;
  KeychainSecretStore secrets_;
  StorageService storage_;
  DnsTxtService dnsTxt_;
  DomainRacingService racing_;
  ConfigService configs_;
  CoreFallbackProxyService fallback_;
  ConfigNotifier notifier_;
  std::shared_ptr<PanelServices> services_;
};

}  // namespace norvane::panel
