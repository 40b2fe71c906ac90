// The DNS part of the user's engine overrides, under the engine's own DNS keys.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/models/json_read.h"
#include "app/models/record.h"

namespace norvane {

struct FallbackFilter {
  bool geoip = true;
  std::string geoipCode = "CN";
  std::vector<std::string> geosite{"gfw"};
  std::vector<std::string> ipcidr{"240.0.0.0/4"};
  std::vector<std::string> domain{"+.google.com", "+.facebook.com", "+.youtube.com"};

  static FallbackFilter fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  bool operator==(const FallbackFilter&) const = default;
};
NORVANE_RECORD(FallbackFilter, geoip, geoipCode, geosite, ipcidr, domain)

struct Dns {
  bool enable = true;
  std::string listen = "0.0.0.0:1053";
  bool preferH3 = false;
  bool useHosts = true;
  bool useSystemHosts = true;
  bool respectRules = false;
  bool ipv6 = false;
  std::vector<std::string> defaultNameserver{"223.5.5.5"};
  DnsMode enhancedMode = DnsMode::fakeIp;
  std::string fakeIpRange = "198.18.0.1/16";
  std::vector<std::string> fakeIpFilter{"*.lan", "localhost.ptlogin2.qq.com"};
  // Domain pattern → nameservers, in the order given: the engine tries the
  // patterns in that order.
  std::vector<std::pair<std::string, std::string>> nameserverPolicy{
      {"www.baidu.com", "114.114.114.114"},
      {"+.internal.crop.com", "10.0.0.1"},
      {"geosite:cn", "https://doh.pub/dns-query"},
  };
  std::vector<std::string> nameserver{"https://doh.pub/dns-query", "https://dns.alidns.com/dns-query"};
  std::vector<std::string> fallback{"tls://8.8.4.4", "tls://1.1.1.1"};
  std::vector<std::string> proxyServerNameserver{"https://doh.pub/dns-query"};
  FallbackFilter fallbackFilter;

  static Dns fromJson(const Json& json);  // throws FormatError
  // Any failure inside the object gives the whole default Dns; a value that
  // is not an object still throws.
  static Dns safeDnsFromJson(const Json& json);
  Json toJson() const;
  bool operator==(const Dns&) const = default;
};
NORVANE_RECORD(Dns, enable, listen, preferH3, useHosts, useSystemHosts, respectRules, ipv6, defaultNameserver,
               enhancedMode, fakeIpRange, fakeIpFilter, nameserverPolicy, nameserver, fallback, proxyServerNameserver,
               fallbackFilter)

// Reads a named part that falls back to its whole default: a value that is
// not an object throws; any failure inside it gives `T{}`.
template <class T>
T safePartFromJson(const Json& json, std::string_view what) {
  if (!json.is_object()) throw FormatError(std::string(what) + ": expected an object, got " + json.dump());
  auto part = tryRead([&] { return T::fromJson(json); });
  return part ? *part : T{};
}

}  // namespace norvane
