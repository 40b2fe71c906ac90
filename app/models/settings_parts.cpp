#include "app/models/settings_parts.h"

namespace norvane {

std::vector<std::string> NetworkProps::defaultBypassDomain() {
  return {"*zhihu.com",     "*zhimg.com", "*jd.com",  "100ime-iat-api.xfyun.cn",
          "*360buyimg.com", "localhost",  "*.local",  "127.*",
          "10.*",           "172.16.*",   "172.17.*", "172.18.*",
          "172.19.*",       "172.2*",     "172.30.*", "172.31.*",
          "192.168.*"};
}

NetworkProps NetworkProps::fromJson(const Json* json) {
  if (!json || json->is_null()) return NetworkProps{};
  const JsonObject o(*json, "NetworkProps");
  const NetworkProps d;
  return NetworkProps{
      o.boolean("systemProxy", d.systemProxy),
      o.textList("bypassDomain", d.bypassDomain),
      o.word("routeMode", d.routeMode),
      o.boolean("autoSetSystemDns", d.autoSetSystemDns),
      o.boolean("appendSystemDns", d.appendSystemDns),
  };
}

Json NetworkProps::toJson() const {
  return Json{{"systemProxy", systemProxy},
              {"bypassDomain", bypassDomain},
              {"routeMode", routeMode},
              {"autoSetSystemDns", autoSetSystemDns},
              {"appendSystemDns", appendSystemDns}};
}

AccessControl AccessControl::fromJson(const Json& json) {
  const JsonObject o(json, "AccessControl");
  const AccessControl d;
  return AccessControl{
      o.boolean("enable", d.enable),
      o.word("mode", d.mode),
      o.textList("acceptList"),
      o.textList("rejectList"),
      o.word("sort", d.sort),
      o.boolean("isFilterSystemApp", d.isFilterSystemApp),
      o.boolean("isFilterNonInternetApp", d.isFilterNonInternetApp),
  };
}

Json AccessControl::toJson() const {
  return Json{{"enable", enable},
              {"mode", mode},
              {"acceptList", acceptList},
              {"rejectList", rejectList},
              {"sort", sort},
              {"isFilterSystemApp", isFilterSystemApp},
              {"isFilterNonInternetApp", isFilterNonInternetApp}};
}

VpnProps VpnProps::fromJson(const Json* json) {
  if (!json || json->is_null()) return VpnProps{};
  const JsonObject o(*json, "VpnProps");
  const VpnProps d;
  const Json* access = o.find("accessControl");
  return VpnProps{
      o.boolean("enable", d.enable),
      o.boolean("systemProxy", d.systemProxy),
      o.boolean("ipv6", d.ipv6),
      o.boolean("allowBypass", d.allowBypass),
      o.boolean("dnsHijacking", d.dnsHijacking),
      access ? AccessControl::fromJson(*access) : d.accessControl,
  };
}

Json VpnProps::toJson() const {
  return Json{{"enable", enable},           {"systemProxy", systemProxy},   {"ipv6", ipv6},
              {"allowBypass", allowBypass}, {"dnsHijacking", dnsHijacking}, {"accessControl", accessControl.toJson()}};
}

ProxiesStyle ProxiesStyle::fromJson(const Json* json) {
  if (!json || json->is_null()) return ProxiesStyle{};
  const JsonObject o(*json, "ProxiesStyle");
  const ProxiesStyle d;
  return ProxiesStyle{o.word("type", d.type), o.word("sortType", d.sortType), o.word("layout", d.layout),
                      o.word("iconStyle", d.iconStyle), o.word("cardType", d.cardType)};
}

Json ProxiesStyle::toJson() const {
  return Json{
      {"type", type}, {"sortType", sortType}, {"layout", layout}, {"iconStyle", iconStyle}, {"cardType", cardType}};
}

WindowProps WindowProps::fromJson(const Json* json) {
  if (!json || json->is_null()) return WindowProps{};
  const JsonObject o(*json, "WindowProps");
  return WindowProps{o.real("width", 0.0), o.real("height", 0.0), o.optionalReal("top"), o.optionalReal("left")};
}

Json WindowProps::toJson() const {
  return Json{{"width", width}, {"height", height}, {"top", jsonOrNull(top)}, {"left", jsonOrNull(left)}};
}

QSizeF WindowProps::size() const {
  if (width <= 0 || height <= 0) return QSizeF(945, 690);
  return QSizeF(width, height);
}

TextScale TextScale::fromJson(const Json& json) {
  const JsonObject o(json, "TextScale");
  return TextScale{o.boolean("enable", false), o.real("scale", 1.0)};
}

Json TextScale::toJson() const { return Json{{"enable", enable}, {"scale", scale}}; }

std::vector<std::int64_t> ThemeProps::presetColors() {
  return {0xFF795548, 0xFF03A9F4, 0xFFFFFF00, 0xFFBBC9CC, 0xFFABD397, 0xFFD8C0C3, 0xFF665390, 0xFF0058BC};
}

ThemeProps ThemeProps::defaultThemeProps() {
  ThemeProps theme;
  theme.primaryColor = 0xFF4A90E2;
  return theme;
}

ThemeProps ThemeProps::fromJson(const Json& json) {
  const JsonObject o(json, "ThemeProps");
  const ThemeProps d;
  std::vector<std::int64_t> colors = d.primaryColors;
  if (o.has("primaryColors")) {
    colors = o.list<std::int64_t>("primaryColors", [&](const Json& item) {
      const auto whole = wholeNumber(item);
      if (!whole || *whole < 0 || *whole > kMaxColor) o.fail("primaryColors", "a list of 32-bit colours", item);
      return *whole;
    });
  }
  const Json* scale = o.find("textScale");
  return ThemeProps{
      o.optionalIntegerIn("primaryColor", 0, kMaxColor),
      std::move(colors),
      o.word("themeMode", d.themeMode),
      o.word("schemeVariant", d.schemeVariant),
      o.boolean("pureBlack", d.pureBlack),
      scale ? TextScale::fromJson(*scale) : d.textScale,
  };
}

ThemeProps ThemeProps::safeFromJson(const Json* json) {
  if (!json || json->is_null()) return defaultThemeProps();
  auto theme = tryRead([&] { return fromJson(*json); });
  return theme ? *theme : defaultThemeProps();
}

Json ThemeProps::toJson() const {
  return Json{
      {"primaryColor", jsonOrNull(primaryColor)}, {"primaryColors", primaryColors}, {"themeMode", themeMode},
      {"schemeVariant", schemeVariant},           {"pureBlack", pureBlack},         {"textScale", textScale.toJson()}};
}

HotKeyAction HotKeyAction::fromJson(const Json& json) {
  const JsonObject o(json, "HotKeyAction");
  return HotKeyAction{o.requiredWord<HotAction>("action"), o.optionalInteger("key"),
                      o.wordSet<KeyboardModifier>("modifiers")};
}

Json HotKeyAction::toJson() const {
  Json names = Json::array();
  for (KeyboardModifier m : modifiers) names.push_back(m);
  return Json{{"action", action}, {"key", jsonOrNull(key)}, {"modifiers", names}};
}

DAV DAV::fromJson(const Json& json) {
  const JsonObject o(json, "DAV");
  return DAV{o.requiredText("uri"), o.requiredText("user"), o.requiredText("password"),
             o.text("fileName", "backup.zip")};
}

Json DAV::toJson() const { return Json{{"uri", uri}, {"user", user}, {"password", password}, {"fileName", fileName}}; }

void appendText(std::string& out, const DAV& dav) {
  out += "DAV(uri: " + dav.uri + ", user: " + dav.user + ", fileName: " + dav.fileName + ")";
}

Script Script::create(std::string label, std::string content) {
  return Script{newUuidV4(), std::move(label), std::move(content)};
}

Script Script::fromJson(const Json& json) {
  const JsonObject o(json, "Script");
  return Script{o.requiredText("id"), o.requiredText("label"), o.requiredText("content")};
}

Json Script::toJson() const { return Json{{"id", id}, {"label", label}, {"content", content}}; }

std::optional<Script> getScript(const std::vector<Script>& scripts, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const Script& script : scripts) {
    if (script.id == *id) return script;
  }
  return std::nullopt;
}

}  // namespace norvane
