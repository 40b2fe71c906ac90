#include "app/models/dns.h"

namespace norvane {

FallbackFilter FallbackFilter::fromJson(const Json& json) {
  const JsonObject o(json, "FallbackFilter");
  const FallbackFilter d;
  return FallbackFilter{
      .geoip = o.boolean("geoip", d.geoip),
      .geoipCode = o.text("geoip-code", d.geoipCode),
      .geosite = o.textList("geosite", d.geosite),
      .ipcidr = o.textList("ipcidr", d.ipcidr),
      .domain = o.textList("domain", d.domain),
  };
}

Json FallbackFilter::toJson() const {
  return Json{
      {"geoip", geoip}, {"geoip-code", geoipCode}, {"geosite", geosite}, {"ipcidr", ipcidr}, {"domain", domain}};
}

Dns Dns::fromJson(const Json& json) {
  const JsonObject o(json, "Dns");
  const Dns d;
  const Json* filter = o.find("fallback-filter");
  return Dns{
      .enable = o.boolean("enable", d.enable),
      .listen = o.text("listen", d.listen),
      .preferH3 = o.boolean("prefer-h3", d.preferH3),
      .useHosts = o.boolean("use-hosts", d.useHosts),
      .useSystemHosts = o.boolean("use-system-hosts", d.useSystemHosts),
      .respectRules = o.boolean("respect-rules", d.respectRules),
      .ipv6 = o.boolean("ipv6", d.ipv6),
      .defaultNameserver = o.textList("default-nameserver", d.defaultNameserver),
      .enhancedMode = o.word("enhanced-mode", d.enhancedMode),
      .fakeIpRange = o.text("fake-ip-range", d.fakeIpRange),
      .fakeIpFilter = o.textList("fake-ip-filter", d.fakeIpFilter),
      .nameserverPolicy = o.textMap("nameserver-policy", d.nameserverPolicy),
      .nameserver = o.textList("nameserver", d.nameserver),
      .fallback = o.textList("fallback", d.fallback),
      .proxyServerNameserver = o.textList("proxy-server-nameserver", d.proxyServerNameserver),
      .fallbackFilter = filter ? FallbackFilter::fromJson(*filter) : d.fallbackFilter,
  };
}

Dns Dns::safeDnsFromJson(const Json& json) { return safePartFromJson<Dns>(json, "dns"); }

Json Dns::toJson() const {
  return Json{{"enable", enable},
              {"listen", listen},
              {"prefer-h3", preferH3},
              {"use-hosts", useHosts},
              {"use-system-hosts", useSystemHosts},
              {"respect-rules", respectRules},
              {"ipv6", ipv6},
              {"default-nameserver", defaultNameserver},
              {"enhanced-mode", enhancedMode},
              {"fake-ip-range", fakeIpRange},
              {"fake-ip-filter", fakeIpFilter},
              {"nameserver-policy", textMapJson(nameserverPolicy)},
              {"nameserver", nameserver},
              {"fallback", fallback},
              {"proxy-server-nameserver", proxyServerNameserver},
              {"fallback-filter", fallbackFilter.toJson()}};
}

}  // namespace norvane
