/*
 * Reads and writes the smaller settings records as JSON with camel-case keys. One compile-time
 * form per record type holds what goes beyond the member defaults, such as required keys and
 * number ranges, and the fromJson and toJson methods hand over to that form. Readers that take a
 * pointer turn a null pointer or a JSON null into defaults before the form is reached. The
 * remaining functions supply preset values, a fallback window size, a text form, new scripts and a
 * lookup by id.
 */
#include "app/models/settings_parts.h"

#include "app/models/record_json.h"

namespace norvane {
namespace {

constexpr auto kNetworkPropsForm = jsonForm<NetworkProps>(KeyCase::camel);
constexpr auto kAccessControlForm = jsonForm<AccessControl>(KeyCase::camel);
constexpr auto kVpnPropsForm = jsonForm<VpnProps>(KeyCase::camel);
constexpr auto kProxiesStyleForm = jsonForm<ProxiesStyle>(KeyCase::camel);
constexpr auto kWindowPropsForm = jsonForm<WindowProps>(KeyCase::camel);
constexpr auto kTextScaleForm = jsonForm<TextScale>(KeyCase::camel);
constexpr auto kThemePropsForm =
    jsonForm<ThemeProps>(KeyCase::camel, field(&ThemeProps::primaryColor).within(0, kMaxColor),
                         field(&ThemeProps::primaryColors).within(0, kMaxColor));
// The action is required although the member has a default. Without this, an entry lacking its
// action would read as HotAction::start.
constexpr auto kHotKeyActionForm = jsonForm<HotKeyAction>(KeyCase::camel, field(&HotKeyAction::action).required());
// The file name is not required; when it is absent the member default stays.
constexpr auto kDavForm = jsonForm<DAV>(KeyCase::camel, field(&DAV::uri).required(), field(&DAV::user).required(),
                                        field(&DAV::password).required());
constexpr auto kScriptForm = jsonForm<Script>(KeyCase::camel, field(&Script::id).required(),
                                              field(&Script::label).required(), field(&Script::content).required());

}  // namespace

std::vector<std::string> NetworkProps::defaultBypassDomain() {
  return {"*zhihu.com",     "*zhimg.com", "*jd.com",  "100ime-iat-api.xfyun.cn",
          "*360buyimg.com", "localhost",  "*.local",  "127.*",
          "10.*",           "172.16.*",   "172.17.*", "172.18.*",
          "172.19.*",       "172.2*",     "172.30.*", "172.31.*",
          "192.168.*"};
}

NetworkProps NetworkProps::fromJson(const Json* json) {
  if (!json || json->is_null()) return NetworkProps{};
  return kNetworkPropsForm.read(*json);
}

Json NetworkProps::toJson() const { return kNetworkPropsForm.write(*this); }

AccessControl AccessControl::fromJson(const Json& json) { return kAccessControlForm.read(json); }

Json AccessControl::toJson() const { return kAccessControlForm.write(*this); }

VpnProps VpnProps::fromJson(const Json* json) {
  if (!json || json->is_null()) return VpnProps{};
  return kVpnPropsForm.read(*json);
}

Json VpnProps::toJson() const { return kVpnPropsForm.write(*this); }

ProxiesStyle ProxiesStyle::fromJson(const Json* json) {
  if (!json || json->is_null()) return ProxiesStyle{};
  return kProxiesStyleForm.read(*json);
}

Json ProxiesStyle::toJson() const { return kProxiesStyleForm.write(*this); }

WindowProps WindowProps::fromJson(const Json* json) {
  if (!json || json->is_null()) return WindowProps{};
  return kWindowPropsForm.read(*json);
}

Json WindowProps::toJson() const { return kWindowPropsForm.write(*this); }

QSizeF WindowProps::size() const {
  // One bad side discards both: a stored 800 × 0 gives 945 × 690, not 800 × 690. A record that
  // never had a size holds 0 × 0 and takes this path too.
  if (width <= 0 || height <= 0) return QSizeF(945, 690);
  return QSizeF(width, height);
}

TextScale TextScale::fromJson(const Json& json) { return kTextScaleForm.read(json); }

Json TextScale::toJson() const { return kTextScaleForm.write(*this); }

// Each value has FF as its top byte, which makes the colour opaque. That puts it beyond a signed
// 32-bit integer (0xFF03A9F4 is 4278430196), hence the 64-bit element type.
std::vector<std::int64_t> ThemeProps::presetColors() {
  return {0xFF795548, 0xFF03A9F4, 0xFFFFFF00, 0xFFBBC9CC, 0xFFABD397, 0xFFD8C0C3, 0xFF665390, 0xFF0058BC};
}

// Differs from a plain ThemeProps just in the accent, which is otherwise unset.
ThemeProps ThemeProps::defaultThemeProps() {
  ThemeProps theme;
  theme.primaryColor = 0xFF4A90E2;
  return theme;
}

ThemeProps ThemeProps::fromJson(const Json& json) { return kThemePropsForm.read(json); }

ThemeProps ThemeProps::safeFromJson(const Json* json) {
  if (!json || json->is_null()) return defaultThemeProps();
  // A single unreadable field replaces the whole theme with the default one; the readable fields
  // beside it are not kept.
  auto theme = tryRead([&] { return fromJson(*json); });
  return theme ? *theme : defaultThemeProps();
}

Json ThemeProps::toJson() const { return kThemePropsForm.write(*this); }

HotKeyAction HotKeyAction::fromJson(const Json& json) { return kHotKeyActionForm.read(json); }

Json HotKeyAction::toJson() const { return kHotKeyActionForm.write(*this); }

DAV DAV::fromJson(const Json& json) { return kDavForm.read(json); }

Json DAV::toJson() const { return kDavForm.write(*this); }

// The text is put together by hand, so a member added to the record appears in it only when it is
// added here.
void appendText(std::string& out, const DAV& dav) {
  out += "DAV(uri: " + dav.uri + ", user: " + dav.user + ", fileName: " + dav.fileName + ")";
}

Script Script::create(std::string label, std::string content) {
  // The values are matched to members by position. All three are strings, so reordering the
  // members would still compile and would mix them up.
  return Script{newUuidV4(), std::move(label), std::move(content)};
}

Script Script::fromJson(const Json& json) { return kScriptForm.read(json); }

Json Script::toJson() const { return kScriptForm.write(*this); }

std::optional<Script> getScript(const std::vector<Script>& scripts, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const Script& script : scripts) {
    // Returns a copy, so changing the result leaves the list as it was.
    if (script.id == *id) return script;
  }
  return std::nullopt;
}

}  // namespace norvane
