/*
 * Reads and writes the settings records through declarative forms, with a few steps around them.
 * Stored JSON of an older layout enters by Config::compatibleFromJson(), which rearranges its keys
 * and then reads; Config::fromJson() expects the present layout. withPageDefaults() runs on a
 * record already read, and needs the stored JSON beside it.
 */
#include "app/models/config.h"

#include "app/models/record_json.h"

namespace norvane {
namespace {

// Moves the keys of older settings layouts into their present places. A value
// of another shape than expected ends the migration where it stands.
void migrate(Json& map) {
  if (!map.is_object()) return;
  if (map.contains("accessControl")) {
    Json& access = map["accessControl"];
    if (!access.is_object()) return;
    // The old switch stood beside the object, so it replaces any enable inside it. This has to
    // come before the copy into vpnProps below.
    access["enable"] = map.contains("isAccessControl") ? map["isAccessControl"] : Json(nullptr);
    if (map.contains("vpnProps") && !map["vpnProps"].is_null()) {
      if (!map["vpnProps"].is_object()) return;
      map["vpnProps"]["accessControl"] = access;
    }
  }
  // A null counts as absent, so an old script list still moves in. The old keys stay in the map,
  // but Config has no fields for them and toJson() does not write them back.
  const bool hasScripts = map.contains("scripts") && !map["scripts"].is_null();
  if (!hasScripts && map.contains("scriptProps") && !map["scriptProps"].is_null()) {
    const Json& old = map["scriptProps"];
    if (!old.is_object()) return;
    map["scripts"] = old.contains("scripts") ? old["scripts"] : Json(nullptr);
  }
}

std::vector<DashboardWidget> readDashboardWidgets(const JsonObject& o, std::string_view key,
                                                  const std::vector<DashboardWidget>&) {
  return AppSettingProps::dashboardWidgetsSafeFormJson(o.find(key));
}

constexpr auto kAppSettingPropsForm =
    jsonForm<AppSettingProps>(KeyCase::camel, field(&AppSettingProps::dashboardWidgets).reads(readDashboardWidgets));
// The theme falls back to the default settings' theme when it cannot be read.
constexpr auto kConfigForm = jsonForm<Config>(KeyCase::camel, field(&Config::themeProps).orDefaultOnFailure());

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
    // The string test comes first because get_ref on another type throws the JSON library's own
    // error, while a wrong element is meant to give the default list.
    auto widget = item.is_string() ? enumFromWord<DashboardWidget>(item.get_ref<const std::string&>()) : std::nullopt;
    // One unknown name discards those already read: "networkSpeed" followed by "speedometer" gives
    // the seven default cards. An empty list never gets here and stays empty.
    if (!widget) return defaultDashboardWidgets();
    out.push_back(*widget);
  }
  return out;
}

AppSettingProps AppSettingProps::fromJson(const Json& json) { return kAppSettingPropsForm.read(json); }

AppSettingProps AppSettingProps::safeFromJson(const Json* json) {
  if (!json || json->is_null()) return AppSettingProps{};
  return fromJson(*json);
}

Json AppSettingProps::toJson() const { return kAppSettingPropsForm.write(*this); }

AppSettingProps withPageDefaults(AppSettingProps setting, bool panelDeployed, const Json* storedConfig) {
  if (panelDeployed) return setting;
  const Json* stored = nullptr;
  if (storedConfig && storedConfig->is_object()) {
    const auto found = storedConfig->find("appSetting");
    if (found != storedConfig->end() && found->is_object()) stored = &*found;
  }
  const auto open = [&](bool AppSettingProps::*field, const char* key) {
    // Asks the stored JSON, because in the record a stored false looks the same as a default
    // false. A null or other non-boolean counts as not stored.
    if (!stored || !stored->contains(key) || !(*stored)[key].is_boolean()) setting.*field = true;
  };
  open(&AppSettingProps::openProfiles, "openProfiles");
  open(&AppSettingProps::openProxies, "openProxies");
  open(&AppSettingProps::openRequests, "openRequests");
  open(&AppSettingProps::openConnections, "openConnections");
  return setting;
}

// Takes its own copy, since migrate() changes it in place.
Config Config::compatibleFromJson(Json json) {
  migrate(json);
  return fromJson(json);
}

Config Config::fromJson(const Json& json) { return kConfigForm.read(json); }

Json Config::toJson() const { return kConfigForm.write(*this); }

std::optional<Profile> Config::currentProfile() const { return getProfile(profiles, currentProfileId); }

}  // namespace norvane
