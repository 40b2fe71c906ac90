// Parts of the settings record other than the application switches, the
// profiles and the engine overrides: network, VPN, theme, proxies-page style,
// window geometry, hot keys, WebDAV target and override scripts.
#pragma once

#include <QSizeF>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/json_read.h"
#include "app/models/record.h"

namespace norvane {

struct NetworkProps {
  bool systemProxy = true;
  std::vector<std::string> bypassDomain = defaultBypassDomain();
  RouteMode routeMode = RouteMode::config;
  bool autoSetSystemDns = true;
  bool appendSystemDns = false;

  static std::vector<std::string> defaultBypassDomain();
  // None gives the default record.
  static NetworkProps fromJson(const Json* json);
  Json toJson() const;
  bool operator==(const NetworkProps&) const = default;
};
NORVANE_RECORD(NetworkProps, systemProxy, bypassDomain, routeMode, autoSetSystemDns, appendSystemDns)

struct AccessControl {
  bool enable = false;
  AccessControlMode mode = AccessControlMode::rejectSelected;
  std::vector<std::string> acceptList;
  std::vector<std::string> rejectList;
  AccessSortType sort = AccessSortType::none;
  bool isFilterSystemApp = true;
  bool isFilterNonInternetApp = true;

  static AccessControl fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const AccessControl&) const = default;
};
NORVANE_RECORD(AccessControl, enable, mode, acceptList, rejectList, sort, isFilterSystemApp, isFilterNonInternetApp)

struct VpnProps {
  bool enable = true;
  bool systemProxy = true;
  bool ipv6 = false;
  bool allowBypass = true;
  bool dnsHijacking = false;
  AccessControl accessControl;

  static VpnProps fromJson(const Json* json);
  Json toJson() const;
  bool operator==(const VpnProps&) const = default;
};
NORVANE_RECORD(VpnProps, enable, systemProxy, ipv6, allowBypass, dnsHijacking, accessControl)

struct ProxiesStyle {
  ProxiesType type = ProxiesType::tab;
  ProxiesSortType sortType = ProxiesSortType::none;
  ProxiesLayout layout = ProxiesLayout::standard;
  ProxiesIconStyle iconStyle = ProxiesIconStyle::standard;
  ProxyCardType cardType = ProxyCardType::expand;

  static ProxiesStyle fromJson(const Json* json);
  Json toJson() const;
  bool operator==(const ProxiesStyle&) const = default;
};
NORVANE_RECORD(ProxiesStyle, type, sortType, layout, iconStyle, cardType)

struct WindowProps {
  double width = 0.0;
  double height = 0.0;
  std::optional<double> top;
  std::optional<double> left;

  static WindowProps fromJson(const Json* json);
  Json toJson() const;
  // The stored size, or 945 × 690 when either side is 0 or less.
  QSizeF size() const;
  bool operator==(const WindowProps&) const = default;
};
NORVANE_RECORD(WindowProps, width, height, top, left)

struct TextScale {
  bool enable = false;
  double scale = 1.0;

  static TextScale fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const TextScale&) const = default;
};
NORVANE_RECORD(TextScale, enable, scale)

struct ThemeProps {
  std::optional<std::int64_t> primaryColor;  // ARGB
  std::vector<std::int64_t> primaryColors = presetColors();
  ThemeMode themeMode = ThemeMode::system;
  DynamicSchemeVariant schemeVariant = DynamicSchemeVariant::content;
  bool pureBlack = false;
  TextScale textScale;

  static std::vector<std::int64_t> presetColors();
  // The theme of the default settings: the reader's defaults with accent FF4A90E2.
  static ThemeProps defaultThemeProps();
  static ThemeProps fromJson(const Json& json);  // throws FormatError
  // None, or an object that fails to read, gives defaultThemeProps().
  static ThemeProps safeFromJson(const Json* json);
  Json toJson() const;
  bool operator==(const ThemeProps&) const = default;
};
NORVANE_RECORD(ThemeProps, primaryColor, primaryColors, themeMode, schemeVariant, pureBlack, textScale)

struct HotKeyAction {
  HotAction action = HotAction::start;
  std::optional<std::int64_t> key;  // USB HID usage code
  std::set<KeyboardModifier> modifiers;

  static HotKeyAction fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const HotKeyAction&) const = default;
};
NORVANE_RECORD(HotKeyAction, action, key, modifiers)

struct DAV {
  std::string uri;
  std::string user;
  std::string password;
  std::string fileName = "backup.zip";

  static DAV fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const DAV&) const = default;
};
NORVANE_RECORD(DAV, uri, user, password, fileName)
// The text form leaves the password out.
void appendText(std::string& out, const DAV& dav);

struct Script {
  std::string id;
  std::string label;
  std::string content;

  // A new script with a fresh random UUID as its id.
  static Script create(std::string label, std::string content);
  static Script fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const Script&) const = default;
};
NORVANE_RECORD(Script, id, label, content)

// The first script with the id; none for no id or no such script.
std::optional<Script> getScript(const std::vector<Script>& scripts, const std::optional<std::string>& id);

}  // namespace norvane
