#include "app/models/config.h"

namespace norvane {
namespace {

template <class T>
std::vector<T> readRecords(const JsonObject& o, std::string_view key) {
  return o.list<T>(key, [](const Json& j) { return T::fromJson(j); });
}

// Moves the keys of older settings layouts into their present places. A value
// of another shape than expected ends the migration where it stands.
void migrate(Json& map) {
  if (!map.is_object()) return;
  if (map.contains("accessControl")) {
    Json& access = map["accessControl"];
    if (!access.is_object()) return;
    access["enable"] = map.contains("isAccessControl") ? map["isAccessControl"] : Json(nullptr);
    if (map.contains("vpnProps") && !map["vpnProps"].is_null()) {
      if (!map["vpnProps"].is_object()) return;
      map["vpnProps"]["accessControl"] = access;
    }
  }
  const bool hasScripts = map.contains("scripts") && !map["scripts"].is_null();
  if (!hasScripts && map.contains("scriptProps") && !map["scriptProps"].is_null()) {
    const Json& old = map["scriptProps"];
    if (!old.is_object()) return;
    map["scripts"] = old.contains("scripts") ? old["scripts"] : Json(nullptr);
  }
}

}  // namespace

std::vector<DashboardWidget> AppSettingProps::defaultDashboardWidgets() {
  return {DashboardWidget::networkSpeed, DashboardWidget::systemProxyButton, DashboardWidget::tunButton,
          DashboardWidget::outboundMode, DashboardWidget::networkDetection,  DashboardWidget::trafficUsage,
          DashboardWidget::intranetIp};
}

std::vector<DashboardWidget> AppSettingProps::dashboardWidgetsSafeFormJson(const Json* json) {
  if (!json || json->is_null()) return defaultDashboardWidgets();
  if (!json->is_array()) throw FormatError("AppSettingProps.dashboardWidgets: expected a list, got " + json->dump());
  std::vector<DashboardWidget> out;
  for (const Json& item : *json) {
    auto widget = item.is_string() ? enumFromWord<DashboardWidget>(item.get_ref<const std::string&>()) : std::nullopt;
    if (!widget) return defaultDashboardWidgets();
    out.push_back(*widget);
  }
  return out;
}

AppSettingProps AppSettingProps::safeFromJson(const Json* json) {
  if (!json || json->is_null()) return AppSettingProps{};
  const JsonObject o(*json, "AppSettingProps");
  const AppSettingProps d;
  return AppSettingProps{
      .locale = o.optionalText("locale"),
      .dashboardWidgets = dashboardWidgetsSafeFormJson(o.find("dashboardWidgets")),
      .onlyStatisticsProxy = o.boolean("onlyStatisticsProxy", d.onlyStatisticsProxy),
      .autoLaunch = o.boolean("autoLaunch", d.autoLaunch),
      .silentLaunch = o.boolean("silentLaunch", d.silentLaunch),
      .autoRun = o.boolean("autoRun", d.autoRun),
      .openLogs = o.boolean("openLogs", d.openLogs),
      .openProxies = o.boolean("openProxies", d.openProxies),
      .openProfiles = o.boolean("openProfiles", d.openProfiles),
      .openRequests = o.boolean("openRequests", d.openRequests),
      .openConnections = o.boolean("openConnections", d.openConnections),
      .closeConnections = o.boolean("closeConnections", d.closeConnections),
      .testUrl = o.text("testUrl", d.testUrl),
      .isAnimateToPage = o.boolean("isAnimateToPage", d.isAnimateToPage),
      .autoCheckUpdate = o.boolean("autoCheckUpdate", d.autoCheckUpdate),
      .showLabel = o.boolean("showLabel", d.showLabel),
      .disclaimerAccepted = o.boolean("disclaimerAccepted", d.disclaimerAccepted),
      .minimizeOnExit = o.boolean("minimizeOnExit", d.minimizeOnExit),
      .hidden = o.boolean("hidden", d.hidden),
      .developerMode = o.boolean("developerMode", d.developerMode),
      .recoveryStrategy = o.word("recoveryStrategy", d.recoveryStrategy),
      .showTrayTitle = o.boolean("showTrayTitle", d.showTrayTitle),
  };
}

Json AppSettingProps::toJson() const {
  Json widgets = Json::array();
  for (DashboardWidget w : dashboardWidgets) widgets.push_back(w);
  return Json{{"locale", jsonOrNull(locale)},
              {"dashboardWidgets", widgets},
              {"onlyStatisticsProxy", onlyStatisticsProxy},
              {"autoLaunch", autoLaunch},
              {"silentLaunch", silentLaunch},
              {"autoRun", autoRun},
              {"openLogs", openLogs},
              {"openProxies", openProxies},
              {"openProfiles", openProfiles},
              {"openRequests", openRequests},
              {"openConnections", openConnections},
              {"closeConnections", closeConnections},
              {"testUrl", testUrl},
              {"isAnimateToPage", isAnimateToPage},
              {"autoCheckUpdate", autoCheckUpdate},
              {"showLabel", showLabel},
              {"disclaimerAccepted", disclaimerAccepted},
              {"minimizeOnExit", minimizeOnExit},
              {"hidden", hidden},
              {"developerMode", developerMode},
              {"recoveryStrategy", recoveryStrategy},
              {"showTrayTitle", showTrayTitle}};
}

Config Config::compatibleFromJson(Json json) {
  migrate(json);
  return fromJson(json);
}

Config Config::fromJson(const Json& json) {
  const JsonObject o(json, "Config");
  const Json* dav = o.find("dav");
  const Json* travine = o.find("patchTravineConfig");
  const Json* theme = o.find("themeProps");
  if (theme && !theme->is_object()) o.fail("themeProps", "an object", *theme);
  return Config{
      .appSetting = AppSettingProps::safeFromJson(o.find("appSetting")),
      .profiles = readRecords<Profile>(o, "profiles"),
      .hotKeyActions = readRecords<HotKeyAction>(o, "hotKeyActions"),
      .currentProfileId = o.optionalText("currentProfileId"),
      .overrideDns = o.boolean("overrideDns", false),
      .dav = dav ? std::optional(DAV::fromJson(*dav)) : std::nullopt,
      .networkProps = NetworkProps::fromJson(o.find("networkProps")),
      .vpnProps = VpnProps::fromJson(o.find("vpnProps")),
      .themeProps = ThemeProps::safeFromJson(theme),
      .proxiesStyle = ProxiesStyle::fromJson(o.find("proxiesStyle")),
      .windowProps = WindowProps::fromJson(o.find("windowProps")),
      .patchTravineConfig = travine ? TravineConfig::fromJson(*travine) : TravineConfig{},
      .scripts = readRecords<Script>(o, "scripts"),
      .rules = readRecords<Rule>(o, "rules"),
  };
}

Json Config::toJson() const {
  return Json{{"appSetting", appSetting.toJson()},
              {"profiles", recordListJson(profiles)},
              {"hotKeyActions", recordListJson(hotKeyActions)},
              {"currentProfileId", jsonOrNull(currentProfileId)},
              {"overrideDns", overrideDns},
              {"dav", dav ? dav->toJson() : Json(nullptr)},
              {"networkProps", networkProps.toJson()},
              {"vpnProps", vpnProps.toJson()},
              {"themeProps", themeProps.toJson()},
              {"proxiesStyle", proxiesStyle.toJson()},
              {"windowProps", windowProps.toJson()},
              {"patchTravineConfig", patchTravineConfig.toJson()},
              {"scripts", recordListJson(scripts)},
              {"rules", recordListJson(rules)}};
}

std::optional<Profile> Config::currentProfile() const { return getProfile(profiles, currentProfileId); }

}  // namespace norvane
