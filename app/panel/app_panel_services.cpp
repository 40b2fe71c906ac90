/*
 * Wires the panel's long-lived objects together in one constructor and publishes them through a
 * PanelServices record of raw pointers and callbacks. The objects stay members of AppPanelServices
 * and the record only refers to them, so it must not be used after they are gone. Members are
 * initialized in the order the class declares them, which matters because later ones take
 * references to earlier ones.
 */
#include "app/panel/app_panel_services.h"

#include <QDir>

#include "app/models/app_path.h"
#include "app/panel/online_support_session.h"
#include "app/panel/secure_config.h"

namespace norvane::panel {
namespace {

// The sources the app's signed configuration asset lists.
std::vector<ConfigSource> assetSources() {
  const QString assets = QDir(AppPath::executableDirPath()).filePath(QStringLiteral("assets"));
  return ConfigFileLoader::getRemoteConfigSources(ConfigFileLoader::loadConfig(assets, SecureConfigKeys::deployment()));
}

}  // namespace

AppPanelServices& AppPanelServices::instance(Preferences& preferences, std::function<QString()> userAgent,
                                             FallbackCoreLink core, ConfigService::SourcesLoader sources,
                                             std::optional<SubscribeKeys> keys,
                                             std::optional<FallbackSettings> fallback) {
  // Only the first call runs this initializer; the arguments of later calls have no effect, even
  // when they differ.
  static AppPanelServices services(preferences, std::move(userAgent), std::move(core),
                                   sources ? std::move(sources) : ConfigService::SourcesLoader(&assetSources),
                                   keys ? std::move(*keys) : SubscribeKeys::deployment(),
                                   fallback.value_or(FallbackSettings{}));
  return services;
}

AppPanelServices::AppPanelServices(Preferences& preferences, std::function<QString()> userAgent, FallbackCoreLink core,
                                   ConfigService::SourcesLoader sources, SubscribeKeys keys, FallbackSettings fallback)
    : storage_(preferences, secrets_),
      dnsTxt_(&client_),
      racing_(userAgent),
      configs_(&client_, racing_, userAgent, std::move(sources)),
      fallback_(std::move(core), std::move(fallback)),
      notifier_(ConfigNotifier::Services{configs_, dnsTxt_, racing_, storage_, fallback_}),
      services_(std::make_shared<PanelServices>()) {
  services_->config = &notifier_;
  services_->storage = &storage_;
  services_->fallback = &fallback_;
  services_->client = &client_;
  // Moved only here, because the initializer list above still passes the same function to racing_
  // and configs_.
  services_->userAgent = std::move(userAgent);
  services_->resetOnlineSupport = [] { return OnlineSupportSessionControl::instance().reset(); };
  services_->hasConfigSources = [this] { return configs_.hasSources(); };
  services_->subscribeKeys = std::move(keys);
}

}  // namespace norvane::panel
