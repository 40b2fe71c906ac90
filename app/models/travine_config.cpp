/*
 * Maps the engine overrides to and from JSON under kebab-case keys, with one compile-time form per
 * record type. The forms list just the exceptions to the plain mapping: port ranges, keys that
 * differ from the member name, custom enum readers and parts that may fall back. When a whole
 * configuration is read, a bad tun, dns or geo-source part becomes its default, while a failure
 * such as an unknown group type throws.
 */
#include "app/models/travine_config.h"

#include <array>
#include <utility>

#include "app/models/record_json.h"

namespace norvane {
namespace {

// Group kinds: the engine's configuration word and the kind.
constexpr std::array<std::pair<std::string_view, GroupType>, 5> kGroupWords{{
    {"select", GroupType::Selector},
    {"url-test", GroupType::URLTest},
    {"fallback", GroupType::Fallback},
    {"load-balance", GroupType::LoadBalance},
    {"relay", GroupType::Relay},
}};

// Tries the engine's word first ("url-test"), then the kind's own name ("URLTest"). The default
// passed in is ignored because the key is required, so a missing type does not quietly become
// Selector.
GroupType readGroupType(const JsonObject& o, std::string_view key, const GroupType&) {
  const std::string word = o.requiredText(key);
  for (const auto& [engineWord, type] : kGroupWords) {
    if (word == engineWord) return type;
  }
  // The writer stores the kind's name; reading it back keeps a saved group
  // list readable instead of failing the whole settings record.
  if (auto type = enumFromName<GroupType>(word)) return *type;
  throw FormatError("ProxyGroup.type: unimplemented group type \"" + word + "\"");
}

// A group read as "url-test" is saved as "URLTest", so readGroupType has to go on accepting both
// spellings.
Json writeGroupType(const GroupType& type) { return std::string(enumName(type)); }

// Any word outside the list reads as the default lookup mode; a non-text still fails.
FindProcessMode readFindProcessMode(const JsonObject& o, std::string_view key, const FindProcessMode& fallback) {
  const auto word = o.optionalText(key);
  if (!word) return fallback;
  return enumFromWord<FindProcessMode>(*word).value_or(FindProcessMode::always);
}

constexpr auto kTunForm = jsonForm<Tun>(KeyCase::kebab);
constexpr auto kGeoXUrlForm = jsonForm<GeoXUrl>(KeyCase::kebab);
constexpr auto kProxyGroupForm =
    jsonForm<ProxyGroup>(KeyCase::kebab, field(&ProxyGroup::name).required(),
                         field(&ProxyGroup::type).reads(readGroupType).writes(writeGroupType),
                         field(&ProxyGroup::excludeFilter).named("expected-filter"));
// The ports allow 0 because four of them default to it. The geo part needs an explicit key, since
// the engine writes "geox-url" without a hyphen before the x.
constexpr auto kTravineConfigForm = jsonForm<TravineConfig>(
    KeyCase::kebab, field(&TravineConfig::mixedPort).within(0, kMaxPort),
    field(&TravineConfig::socksPort).within(0, kMaxPort), field(&TravineConfig::port).within(0, kMaxPort),
    field(&TravineConfig::redirPort).within(0, kMaxPort), field(&TravineConfig::tproxyPort).within(0, kMaxPort),
    field(&TravineConfig::findProcessMode).reads(readFindProcessMode), field(&TravineConfig::tun).orDefaultOnFailure(),
    field(&TravineConfig::dns).orDefaultOnFailure(),
    field(&TravineConfig::geoXUrl).named("geox-url").orDefaultOnFailure());

}  // namespace

Tun Tun::fromJson(const Json& json) { return kTunForm.read(json); }

Tun Tun::safeFormJson(const Json& json) { return safePartFromJson<Tun>(json, "tun"); }

Json Tun::toJson() const { return kTunForm.write(*this); }

// Works on a copy, so the stored choices stay as they are. The result is the same for every route
// mode: a stored autoRoute of false comes out as true, and the route addresses come out empty.
Tun Tun::getRealTun(RouteMode) const {
  return copyWith(*this, [](Tun& t) {
    t.autoRoute = true;
    t.routeAddress.clear();
  });
}

GeoXUrl GeoXUrl::fromJson(const Json& json) { return kGeoXUrlForm.read(json); }

GeoXUrl GeoXUrl::safeFormJson(const Json& json) { return safePartFromJson<GeoXUrl>(json, "geox-url"); }

Json GeoXUrl::toJson() const { return kGeoXUrlForm.write(*this); }

ProxyGroup ProxyGroup::fromJson(const Json& json) { return kProxyGroupForm.read(json); }

Json ProxyGroup::toJson() const { return kProxyGroupForm.write(*this); }

TravineConfig TravineConfig::fromJson(const Json& json) { return kTravineConfigForm.read(json); }

Json TravineConfig::toJson() const { return kTravineConfigForm.write(*this); }

}  // namespace norvane
