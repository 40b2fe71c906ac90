// The user's overrides of the engine configuration, under the engine's own
// (kebab-case) keys, with its TUN, geo-source and proxy-group parts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/dns.h"
#include "app/models/json_read.h"
#include "app/models/record.h"

namespace norvane {

// The TUN choices as stored. getRealTun derives from them a copy with routing values of its own,
// so autoRoute and routeAddress keep their stored values here but do not carry over into that
// copy.
struct Tun {
  bool enable = false;
  std::string device = "Norvane";
  bool autoRoute = false;
  TunStack stack = TunStack::mixed;
  // A list with one entry, covering any address on port 53, the standard DNS port.
  std::vector<std::string> dnsHijack{"any:53"};
  std::vector<std::string> routeAddress;

  static Tun fromJson(const Json& json);  // throws FormatError
  // Any failure inside the object gives the default Tun; a non-object throws.
  static Tun safeFormJson(const Json& json);
  Json toJson() const;
  // The TUN settings the engine gets: the engine always sets the routes itself.
  Tun getRealTun(RouteMode routeMode) const;
  // Lists compare element by element, so the same entries in another order count as a change.
  bool operator==(const Tun&) const = default;
};
// The JSON forms name just the exceptions, so a new member has to be added to this list as well as
// declared.
NORVANE_RECORD(Tun, enable, device, autoRoute, stack, dnsHijack, routeAddress)

struct GeoXUrl {
  // These defaults point at the latest release, so the data behind them can change while the
  // settings stay the same.
  std::string mmdb = "https://github.com/norvane/geodata/releases/latest/download/geoip.harlixdb";
  std::string asn = "https://github.com/norvane/geodata/releases/latest/download/GeoLite2-ASN.mmdb";
  std::string geoip = "https://github.com/norvane/geodata/releases/latest/download/geoip.dat";
  std::string geosite = "https://github.com/norvane/geodata/releases/latest/download/geosite.dat";

  static GeoXUrl fromJson(const Json& json);  // throws FormatError
  static GeoXUrl safeFormJson(const Json& json);
  Json toJson() const;
  bool operator==(const GeoXUrl&) const = default;
};
NORVANE_RECORD(GeoXUrl, mmdb, asn, geoip, geosite)

struct ProxyGroup {
  std::string name;
  // The default serves groups built in code; a group read from JSON must state its type.
  GroupType type = GroupType::Selector;
  // From here on an unset optional differs from an empty value: no proxies is not the same as an
  // empty list of proxies, and the two compare unequal.
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::vector<std::string>> use;
  std::optional<std::int64_t> interval;
  std::optional<bool> lazy;
  std::optional<std::string> url;
  std::optional<std::int64_t> timeout;
  std::optional<std::int64_t> maxFailedTimes;
  std::optional<std::string> filter;
  std::optional<std::string> excludeFilter;  // stored under "expected-filter"
  std::optional<std::string> excludeType;
  // Held as raw JSON, so a number such as 204 and a text each keep their kind when written back.
  std::optional<Json> expectedStatus;  // kept as read
  std::optional<bool> hidden;
  std::optional<std::string> icon;

  static ProxyGroup fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  bool operator==(const ProxyGroup&) const = default;
};
NORVANE_RECORD(ProxyGroup, name, type, proxies, use, interval, lazy, url, timeout, maxFailedTimes, filter,
               excludeFilter, excludeType, expectedStatus, hidden, icon)

struct TravineConfig {
  // Ports are 64-bit so that a number out of range can be held and checked against the limit. In
  // 16 bits, 70000 would wrap to 4464 and pass.
  std::int64_t mixedPort = 7990;
  std::int64_t socksPort = 0;
  std::int64_t port = 0;
  std::int64_t redirPort = 0;
  std::int64_t tproxyPort = 0;
  Mode mode = Mode::rule;
  bool allowLan = false;
  LogLevel logLevel = LogLevel::error;
  bool ipv6 = true;
  FindProcessMode findProcessMode = FindProcessMode::always;
  std::int64_t keepAliveInterval = 30;
  bool unifiedDelay = true;
  bool tcpConcurrent = true;
  // The members tun, dns and geoXUrl each fall back on their own when they fail to read, so one
  // bad part does not cost the others.
  Tun tun;
  Dns dns;
  GeoXUrl geoXUrl;
  GeodataLoader geodataLoader = GeodataLoader::memconservative;
  // No fallback is set for this list, so one group with an unknown type fails the read of the
  // whole configuration.
  std::vector<ProxyGroup> proxyGroups;
  std::vector<std::string> rule;
  std::optional<std::string> globalUa;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  // Sorted by key with one value per key, so the order in which the entries were given is not
  // kept.
  std::map<std::string, std::string> hosts;

  static TravineConfig fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  bool operator==(const TravineConfig&) const = default;
};
NORVANE_RECORD(TravineConfig, mixedPort, socksPort, port, redirPort, tproxyPort, mode, allowLan, logLevel, ipv6,
               findProcessMode, keepAliveInterval, unifiedDelay, tcpConcurrent, tun, dns, geoXUrl, geodataLoader,
               proxyGroups, rule, globalUa, externalController, hosts)

}  // namespace norvane
