#include "app/models/travine_config.h"

#include <array>
#include <utility>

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

GroupType readGroupType(const JsonObject& o) {
  const std::string word = o.requiredText("type");
  for (const auto& [engineWord, type] : kGroupWords) {
    if (word == engineWord) return type;
  }
  // The writer stores the kind's name; reading it back keeps a saved group
  // list readable instead of failing the whole settings record.
  if (auto type = enumFromName<GroupType>(word)) return *type;
  throw FormatError("ProxyGroup.type: unimplemented group type \"" + word + "\"");
}

}  // namespace

Tun Tun::fromJson(const Json& json) {
  const JsonObject o(json, "Tun");
  const Tun d;
  return Tun{
      .enable = o.boolean("enable", d.enable),
      .device = o.text("device", d.device),
      .autoRoute = o.boolean("auto-route", d.autoRoute),
      .stack = o.word("stack", d.stack),
      .dnsHijack = o.textList("dns-hijack", d.dnsHijack),
      .routeAddress = o.textList("route-address", d.routeAddress),
  };
}

Tun Tun::safeFormJson(const Json& json) { return safePartFromJson<Tun>(json, "tun"); }

Json Tun::toJson() const {
  return Json{{"enable", enable}, {"device", device},        {"auto-route", autoRoute},
              {"stack", stack},   {"dns-hijack", dnsHijack}, {"route-address", routeAddress}};
}

Tun Tun::getRealTun(RouteMode) const {
  return copyWith(*this, [](Tun& t) {
    t.autoRoute = true;
    t.routeAddress.clear();
  });
}

GeoXUrl GeoXUrl::fromJson(const Json& json) {
  const JsonObject o(json, "GeoXUrl");
  const GeoXUrl d;
  return GeoXUrl{o.text("mmdb", d.mmdb), o.text("asn", d.asn), o.text("geoip", d.geoip), o.text("geosite", d.geosite)};
}

GeoXUrl GeoXUrl::safeFormJson(const Json& json) { return safePartFromJson<GeoXUrl>(json, "geox-url"); }

Json GeoXUrl::toJson() const { return Json{{"mmdb", mmdb}, {"asn", asn}, {"geoip", geoip}, {"geosite", geosite}}; }

ProxyGroup ProxyGroup::fromJson(const Json& json) {
  const JsonObject o(json, "ProxyGroup");
  const Json* status = o.find("expected-status");
  return ProxyGroup{
      .name = o.requiredText("name"),
      .type = readGroupType(o),
      .proxies = o.optionalTextList("proxies"),
      .use = o.optionalTextList("use"),
      .interval = o.optionalInteger("interval"),
      .lazy = o.optionalBoolean("lazy"),
      .url = o.optionalText("url"),
      .timeout = o.optionalInteger("timeout"),
      .maxFailedTimes = o.optionalInteger("max-failed-times"),
      .filter = o.optionalText("filter"),
      .excludeFilter = o.optionalText("expected-filter"),
      .excludeType = o.optionalText("exclude-type"),
      .expectedStatus = status ? std::optional<Json>(*status) : std::nullopt,
      .hidden = o.optionalBoolean("hidden"),
      .icon = o.optionalText("icon"),
  };
}

Json ProxyGroup::toJson() const {
  return Json{{"name", name},
              {"type", std::string(enumName(type))},
              {"proxies", jsonOrNull(proxies)},
              {"use", jsonOrNull(use)},
              {"interval", jsonOrNull(interval)},
              {"lazy", jsonOrNull(lazy)},
              {"url", jsonOrNull(url)},
              {"timeout", jsonOrNull(timeout)},
              {"max-failed-times", jsonOrNull(maxFailedTimes)},
              {"filter", jsonOrNull(filter)},
              {"expected-filter", jsonOrNull(excludeFilter)},
              {"exclude-type", jsonOrNull(excludeType)},
              {"expected-status", jsonOrNull(expectedStatus)},
              {"hidden", jsonOrNull(hidden)},
              {"icon", jsonOrNull(icon)}};
}

TravineConfig TravineConfig::fromJson(const Json& json) {
  const JsonObject o(json, "TravineConfig");
  const TravineConfig d;
  const Json* tun = o.find("tun");
  const Json* dns = o.find("dns");
  const Json* geo = o.find("geox-url");
  // Any word outside the list reads as the default lookup mode; a non-text still fails.
  FindProcessMode findProcess = d.findProcessMode;
  if (auto word = o.optionalText("find-process-mode")) {
    findProcess = enumFromWord<FindProcessMode>(*word).value_or(FindProcessMode::always);
  }
  return TravineConfig{
      .mixedPort = o.integerIn("mixed-port", d.mixedPort, 0, kMaxPort),
      .socksPort = o.integerIn("socks-port", d.socksPort, 0, kMaxPort),
      .port = o.integerIn("port", d.port, 0, kMaxPort),
      .redirPort = o.integerIn("redir-port", d.redirPort, 0, kMaxPort),
      .tproxyPort = o.integerIn("tproxy-port", d.tproxyPort, 0, kMaxPort),
      .mode = o.word("mode", d.mode),
      .allowLan = o.boolean("allow-lan", d.allowLan),
      .logLevel = o.word("log-level", d.logLevel),
      .ipv6 = o.boolean("ipv6", d.ipv6),
      .findProcessMode = findProcess,
      .keepAliveInterval = o.integer("keep-alive-interval", d.keepAliveInterval),
      .unifiedDelay = o.boolean("unified-delay", d.unifiedDelay),
      .tcpConcurrent = o.boolean("tcp-concurrent", d.tcpConcurrent),
      .tun = tun ? Tun::safeFormJson(*tun) : d.tun,
      .dns = dns ? Dns::safeDnsFromJson(*dns) : d.dns,
      .geoXUrl = geo ? GeoXUrl::safeFormJson(*geo) : d.geoXUrl,
      .geodataLoader = o.word("geodata-loader", d.geodataLoader),
      .proxyGroups = o.list<ProxyGroup>("proxy-groups", [](const Json& j) { return ProxyGroup::fromJson(j); }),
      .rule = o.textList("rule"),
      .globalUa = o.optionalText("global-ua"),
      .externalController = o.word("external-controller", d.externalController),
      .hosts = o.textMap("hosts"),
  };
}

Json TravineConfig::toJson() const {
  return Json{{"mixed-port", mixedPort},
              {"socks-port", socksPort},
              {"port", port},
              {"redir-port", redirPort},
              {"tproxy-port", tproxyPort},
              {"mode", mode},
              {"allow-lan", allowLan},
              {"log-level", logLevel},
              {"ipv6", ipv6},
              {"find-process-mode", findProcessMode},
              {"keep-alive-interval", keepAliveInterval},
              {"unified-delay", unifiedDelay},
              {"tcp-concurrent", tcpConcurrent},
              {"tun", tun.toJson()},
              {"dns", dns.toJson()},
              {"geox-url", geoXUrl.toJson()},
              {"geodata-loader", geodataLoader},
              {"proxy-groups", recordListJson(proxyGroups)},
              {"rule", rule},
              {"global-ua", jsonOrNull(globalUa)},
              {"external-controller", externalController},
              {"hosts", textMapJson(hosts)}};
}

}  // namespace norvane
