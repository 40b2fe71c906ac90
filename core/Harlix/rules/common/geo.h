// Rule kinds that consult the geo databases: GEOIP (with the "lan" test that
// needs none), GEOSITE and IP-ASN, and the DNS fallback filter built on GEOIP.
// The databases come through GeoData: by default the engine's geo files in
// the home folder (component/geodata, component/mmdb).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Harlix/rules/common/address.h"

namespace harlix::rules::common {

// What the geo kinds need from the geodata package.
class GeoData {
 public:
  virtual ~GeoData() = default;
  // The engine's geodata-mode setting: GeoIP lists instead of the database.
  virtual bool GeodataMode() const = 0;
  // Make sure each source is present and valid (may download it).
  virtual Error InitGeoIP() = 0;
  virtual Error InitGeoSite() = 0;
  virtual Error InitASN() = 0;
  // The shared matcher of a code and its record count.
  virtual Result<std::pair<std::shared_ptr<const constant::IpMatcher>, int>> GeoIPMatcher(std::string_view code) = 0;
  virtual Result<std::pair<std::shared_ptr<const constant::DomainMatcher>, int>> GeoSiteMatcher(
      std::string_view code) = 0;
  // Database lookups of an address given as 4 or 16 bytes: its country
  // codes, and its autonomous system number (decimal) and organisation.
  virtual std::vector<std::string> LookupCode(std::span<const std::uint8_t> ip) = 0;
  virtual std::pair<std::string, std::string> LookupASN(std::span<const std::uint8_t> ip) = 0;
};

// The geo data of the engine's services record (tests put their own in
// force there), else EngineGeoData().
std::shared_ptr<GeoData> GetGeoData();
// The engine's geo data: the geodata package's settings, initialisations and
// cached matchers, and the shared MaxMind database readers.
std::shared_ptr<GeoData> EngineGeoData();
// The "lan" test: private, unspecified, loopback, multicast, link-local
// unicast, or the broadcast address of the installed host mapper's fake-IP
// pool.
bool IsLAN(const netip::Addr& ip);

// GEOIP; also an address matcher for DNS and TUN lists.
class GeoIPRule : public constant::RuleGroup, public constant::IpMatcher {
 public:
  virtual ~GeoIPRule() = default;
  // The GeoIP-list matcher of the code; "not geodata mode" outside geodata
  // mode.
  virtual Result<std::shared_ptr<const constant::IpMatcher>> GetIPMatcher() const = 0;
};
using GeoIPRulePtr = std::shared_ptr<GeoIPRule>;

Result<GeoIPRulePtr> NewGEOIP(std::string_view country, std::string_view adapter, AddressOptions options);
Result<RulePtr> NewGEOSITE(std::string_view country, std::string_view adapter);
Result<RulePtr> NewIPASN(std::string_view asn, std::string_view adapter, AddressOptions options);

// The DNS fallback filter: true for an address outside the rule's country
// (never for an unset or LAN address).
std::shared_ptr<constant::IpMatcher> NewDNSFallbackFilter(GeoIPRulePtr geoip);

}  // namespace harlix::rules::common
