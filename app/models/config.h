// The settings record: everything the user sets in the app, persisted as one
// JSON text under the preference key "config".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"
#include "app/models/profile.h"
#include "app/models/record.h"
#include "app/models/rule.h"
#include "app/models/settings_parts.h"
#include "app/models/travine_config.h"

namespace norvane {

struct AppSettingProps {
  std::optional<std::string> locale;
  std::vector<DashboardWidget> dashboardWidgets = defaultDashboardWidgets();
  bool onlyStatisticsProxy = false;
  bool autoLaunch = false;
  bool silentLaunch = false;
  bool autoRun = false;
  bool openLogs = false;
  bool openProxies = false;
  bool openProfiles = false;
  bool openRequests = false;
  bool openConnections = false;
  bool closeConnections = true;
  std::string testUrl = kDefaultTestUrl;
  bool isAnimateToPage = true;
  bool autoCheckUpdate = true;
  bool showLabel = true;
  bool disclaimerAccepted = false;
  bool minimizeOnExit = true;
  bool hidden = false;
  bool developerMode = false;
  RecoveryStrategy recoveryStrategy = RecoveryStrategy::compatible;
  bool showTrayTitle = false;

  // A connectivity-check endpoint that answers HTTP 204.
  static constexpr const char* kDefaultTestUrl = "https://www.gstatic.com/generate_204";
  static std::vector<DashboardWidget> defaultDashboardWidgets();
  // None gives the default; any element that is no card name gives the default list.
  static std::vector<DashboardWidget> dashboardWidgetsSafeFormJson(const Json* json);
  static AppSettingProps fromJson(const Json& json);  // throws FormatError
  // None gives the default record.
  static AppSettingProps safeFromJson(const Json* json);  // throws FormatError
  Json toJson() const;
  bool operator==(const AppSettingProps&) const = default;
};
NORVANE_RECORD(AppSettingProps, locale, dashboardWidgets, onlyStatisticsProxy, autoLaunch, silentLaunch, autoRun,
               openLogs, openProxies, openProfiles, openRequests, openConnections, closeConnections, testUrl,
               isAnimateToPage, autoCheckUpdate, showLabel, disclaimerAccepted, minimizeOnExit, hidden, developerMode,
               recoveryStrategy, showTrayTitle)

// Without a panel the profiles, proxies, requests and connections pages are
// the only way to add and use a subscription, so their switches start on;
// a value the stored settings record (`storedConfig`, as stored) holds for
// a switch is kept. With a panel they keep their defaults.
AppSettingProps withPageDefaults(AppSettingProps setting, bool panelDeployed, const Json* storedConfig);

struct Config {
  AppSettingProps appSetting;
  std::vector<Profile> profiles;
  std::vector<HotKeyAction> hotKeyActions;
  std::optional<std::string> currentProfileId;
  bool overrideDns = false;
  std::optional<DAV> dav;
  NetworkProps networkProps;
  VpnProps vpnProps;
  ThemeProps themeProps = ThemeProps::defaultThemeProps();
  ProxiesStyle proxiesStyle;
  WindowProps windowProps;
  TravineConfig patchTravineConfig;
  std::vector<Script> scripts;
  std::vector<Rule> rules;

  // Moves the keys of older layouts into place, then reads. Throws FormatError.
  static Config compatibleFromJson(Json json);
  static Config fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  // The profile whose id is currentProfileId, if any.
  std::optional<Profile> currentProfile() const;
  bool operator==(const Config&) const = default;
};
NORVANE_RECORD(Config, appSetting, profiles, hotKeyActions, currentProfileId, overrideDns, dav, networkProps, vpnProps,
               themeProps, proxiesStyle, windowProps, patchTravineConfig, scripts, rules)

}  // namespace norvane
