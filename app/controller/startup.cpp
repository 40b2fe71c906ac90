/*
 * Fills the global state in a fixed order: a fresh runtime record and the list capacities, then
 * the stored settings, then the translations those settings ask for, then the window. Trouble with
 * the settings does not end the start; it is logged and noted in the result, and defaults take
 * over. The singleton seen by QML only holds the ready flag, which initApp() does not raise
 * itself.
 */
#include "app/controller/startup.h"

#include <QJSEngine>
#include <QLocale>

#include "app/applog/diagnostic_log.h"
#include "app/l10n/app_localization_delegate.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/localization_scope.h"
#include "app/models/preferences.h"
#include "app/state/global_state.h"
#include "app/system/startup_settings.h"
#include "app/window/window.h"

namespace norvane {

AppState initialAppState(std::int64_t version, Brightness brightness) {
  AppState state;
  state.pageLabel = PageLabel::dashboard;
  state.brightness = brightness;
  state.version = version;
  state.coreStatus = CoreStatus::connecting;
  return state;
}

std::optional<l10n::LocaleId> localeForSetting(const std::optional<std::string>& setting) {
  // An empty text is turned away here because splitting it would give one empty part, and so a
  // locale with an empty language.
  if (!setting || setting->empty()) return std::nullopt;
  const QStringList parts = QString::fromStdString(*setting).split(QLatin1Char('_'));
  l10n::LocaleId locale;
  switch (parts.size()) {
    case 1:
      locale.language = parts[0];
      break;
    case 2:
      locale.language = parts[0];
      locale.country = parts[1];
      break;
    case 3:
      // With three parts the script takes the second place and the country moves to the third:
      // "zh_TW" has country TW, "zh_Hant_TW" has script Hant and country TW.
      locale.language = parts[0];
      locale.script = parts[1];
      locale.country = parts[2];
      break;
    default:
      return std::nullopt;
  }
  return locale;
}

StartupResult initApp(GlobalState& state, int version, const QString& settingsPath,
                      const std::function<Preferences&()>& openPreferences, Window* window) {
  StartupResult result;
  // The brightness survives the reset, as it is read from the old record before the new one
  // replaces it.
  state.appState = initialAppState(version, state.appState.brightness);
  state.requestsCapacity = AppState::kMaxRequests;
  state.logsCapacity = AppState::kMaxLogs;
  state.trafficsCapacity = AppState::kMaxTraffics;

  // Has to come before openPreferences(), so that the store does not open on the unreadable file.
  // The result is marked here too, because the store opened afterwards can look sound while
  // holding nothing but defaults.
  const auto setAside = setAsideUnreadableSettings(settingsPath);
  if (setAside) {
    CommonPrint::instance().log(QStringLiteral("Unreadable settings kept aside as ") + *setAside, LogLevel::warning);
    result.preferencesUsable = false;
    result.settingsSetAside = setAside;
  }
  Preferences& preferences = openPreferences();
  if (!preferences.isInit()) result.preferencesUsable = false;
  auto config = loadStartupConfig(preferences);
  if (!config) {
    CommonPrint::instance().log(QStringLiteral("Settings not readable: ") + config.error().describe(),
                                LogLevel::warning);
    result.preferencesUsable = false;
  }
  // A failed load leaves a default Config, so the language and window steps below still have one
  // to read.
  state.config = config.value_or(Config{});

  auto locale = localeForSetting(state.config.appSetting.locale);
  // Without a usable setting, the system's locale is matched against the supported ones.
  if (!locale) {
    locale = l10n::LocalizationScope::resolve({l10n::LocaleId::fromName(QLocale::system().name())},
                                              AppLocalizationDelegate::supportedLocales());
  }
  AppLocalizations::load(*locale);

  // Comes after loading because it takes the stored window properties; a null window skips the
  // step.
  if (window) window->init(version, state.config.windowProps);
  return result;
}

AppStartup* AppStartup::instance() {
  static AppStartup* const startup = new AppStartup;
  return startup;
}

AppStartup* AppStartup::create(QQmlEngine*, QJSEngine*) {
  AppStartup* startup = instance();
  // QML would otherwise take ownership of the singleton and delete it with the engine, while
  // instance() keeps handing out the same pointer.
  QJSEngine::setObjectOwnership(startup, QJSEngine::CppOwnership);
  return startup;
}

void AppStartup::setReady(bool ready) {
  if (ready == ready_) return;
  ready_ = ready;
  emit readyChanged();
}

}  // namespace norvane
