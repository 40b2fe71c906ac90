/*
 * Decides rules by country code, site list or autonomous system number. Each factory first makes
 * its data source ready, then builds a rule around the geo data or a matcher taken from it; a
 * failed preparation refuses the rule, while held files give a rule that never matches. The
 * address kinds await RuleAddress, consult the source and leave their finding in the metadata
 * record, where later country rules for the same side reuse it. The engine's list matchers are
 * wrapped so that they follow cache clears. The DNS fallback filter asks a country rule the
 * opposite question and uses no record.
 */
#include "Harlix/rules/common/geo.h"

#include <algorithm>
#include <mutex>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/geodata/geodata.h"
#include "Harlix/component/geodata/settings.h"
#include "Harlix/component/mmdb/mmdb.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/log/log.h"
#include "Harlix/rules/common/text.h"

namespace harlix::rules::common {
namespace {

namespace geodata = component::geodata;

// The matcher of one selector as the geodata caches hold it. While no cache
// clear has happened since it was taken, the matcher in hand answers without
// a lookup; after a clear (a list file replaced by the updater) every match
// asks the caches, so the new file takes effect at once. A matcher that
// cannot be had answers no.
template <class Matcher, auto kLoad, auto kGeneration>
class CachedMatcher {
 public:
  // The generation must have been read before the matcher was loaded, and the matcher must not be
  // null, since With dereferences it unchecked.
  CachedMatcher(std::string selector, Matcher matcher, std::uint64_t generation)
      : selector_(std::move(selector)), matcher_(std::move(matcher)), generation_(generation) {}

  template <class F>
  bool With(const F& ask) const {
    // generation_ is never renewed, so after the first clear this object stays on the lookup path
    // for the rest of its life.
    if (kGeneration() == generation_) return ask(*matcher_);
    auto m = kLoad(selector_);
    // The first star unwraps the Result, the second the matcher pointer; m stays in scope until
    // ask has returned.
    return m && ask(**m);
  }

 private:
  const std::string selector_;
  const Matcher matcher_;
  const std::uint64_t generation_;
};

using CachedIP =
    CachedMatcher<component::geodata::router::IPMatcherPtr, geodata::LoadGeoIPMatcher, geodata::GeoIPCacheGeneration>;
using CachedSite = CachedMatcher<component::geodata::router::DomainMatcherPtr, geodata::LoadGeoSiteMatcher,
                                 geodata::GeoSiteCacheGeneration>;

// Gives the cached GeoIP matcher the interface that rules hold, so that a rule need not know about
// cache generations.
class CachedIPMatcher final : public constant::IpMatcher {
 public:
  explicit CachedIPMatcher(CachedIP cached) : cached_(std::move(cached)) {}
  bool MatchIp(const netip::Addr& ip) const override {
    return cached_.With([&](const component::geodata::router::IPMatcher& m) { return m.Match(ip); });
  }

 private:
  const CachedIP cached_;
};

class CachedDomainMatcher final : public constant::DomainMatcher {
 public:
  explicit CachedDomainMatcher(CachedSite cached) : cached_(std::move(cached)) {}
  bool MatchDomain(std::string_view host) const override {
    return cached_.With([&](const component::geodata::router::DomainMatcher& m) { return m.ApplyDomain(host); });
  }

 private:
  const CachedSite cached_;
};

// Forwards to the geodata and mmdb packages and keeps no state of its own, which is why one shared
// instance is enough.
class Engine final : public GeoData {
 public:
  bool GeodataMode() const override { return geodata::GeodataMode(); }
  Error InitGeoIP() override { return geodata::InitGeoIP(); }
  Error InitGeoSite() override { return geodata::InitGeoSite(); }
  Error InitASN() override { return geodata::InitASN(); }
  Result<std::pair<std::shared_ptr<const constant::IpMatcher>, int>> GeoIPMatcher(std::string_view code) override {
    // Read before the load on purpose. If the caches are cleared between the two steps, the stored
    // number is already out of date and the wrapper goes back to the caches. Read afterwards, it
    // could mark a matcher from the old file as current.
    const std::uint64_t generation = geodata::GeoIPCacheGeneration();
    auto m = geodata::LoadGeoIPMatcher(code);
    if (!m) return Fail(m.error());
    // Taken now because the matcher is moved into the wrapper below.
    const int count = (*m)->Count();
    return std::pair<std::shared_ptr<const constant::IpMatcher>, int>{
        std::make_shared<CachedIPMatcher>(CachedIP(std::string(code), std::move(*m), generation)), count};
  }
  Result<std::pair<std::shared_ptr<const constant::DomainMatcher>, int>> GeoSiteMatcher(
      std::string_view code) override {
    // The same order as in GeoIPMatcher: generation first, then the load.
    const std::uint64_t generation = geodata::GeoSiteCacheGeneration();
    auto m = geodata::LoadGeoSiteMatcher(code);
    if (!m) return Fail(m.error());
    const int count = (*m)->Count();
    return std::pair<std::shared_ptr<const constant::DomainMatcher>, int>{
        std::make_shared<CachedDomainMatcher>(CachedSite(std::string(code), std::move(*m), generation)), count};
  }
  std::vector<std::string> LookupCode(std::span<const std::uint8_t> ip) override {
    // The reader is asked for on each lookup and not kept. Without one the answer is an empty
    // list, which callers treat as an address with no country.
    auto reader = component::mmdb::IPInstance();
    return reader ? (*reader)->LookupCode(ip) : std::vector<std::string>{};
  }
  std::pair<std::string, std::string> LookupASN(std::span<const std::uint8_t> ip) override {
    auto reader = component::mmdb::ASNInstance();
    return reader ? (*reader)->LookupASN(ip) : std::pair<std::string, std::string>{};
  }
};

// The view borrows the address's own storage, so ip must outlive it. The length is 32 / 8 = 4
// bytes for IPv4 and 128 / 8 = 16 for IPv6.
std::span<const std::uint8_t> Bytes(const netip::Addr& ip) {
  return {ip.data(), static_cast<std::size_t>(ip.BitLen() / 8)};
}

// A null list means that nothing has been recorded yet and holds no code.
bool Holds(const constant::GeoCodes& codes, std::string_view code) {
  return codes && std::find(codes->begin(), codes->end(), code) != codes->end();
}

// Answers in two ways: Match works on a connection record and caches there, while MatchIp and
// Outside take a bare address and look it up every time. geo_ is null for "lan" and for rules
// built while the files were held; matcher_ is set only if geodata mode was on at construction.
class GeoIP final : public GeoIPRule {
 public:
  GeoIP(std::string country, std::string_view adapter, AddressOptions o, std::shared_ptr<GeoData> geo,
        std::shared_ptr<const constant::IpMatcher> matcher, int records)
      : country_(std::move(country)),
        adapter_(adapter),
        options_(o),
        geo_(std::move(geo)),
        matcher_(std::move(matcher)),
        records_(records) {}
  const std::string& Adapter() const override { return adapter_; }
  const std::string& Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return options_.source ? constant::RuleType::kSrcGeoIP : constant::RuleType::kGeoIP;
  }
  int GetRecodeSize() const override { return matcher_ ? records_ : 0; }
  Result<std::shared_ptr<const constant::IpMatcher>> GetIPMatcher() const override {
    // A rule without geo data gives this same error, whatever the mode is.
    if (!geo_ || !geo_->GeodataMode() || !matcher_) return Fail(Error::New("not geodata mode"));
    return matcher_;
  }

  Task<std::pair<bool, std::string>> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override {
    // The task may suspend here and uses the record and this rule afterwards, so the caller must
    // keep both alive until it finishes.
    const netip::Addr ip = co_await RuleAddress(m, helper, options_);
    co_return std::pair<bool, std::string>{ip.IsValid() && HitRecord(m, ip), adapter_};
  }

  bool MatchIp(const netip::Addr& ip) const override {
    if (!ip.IsValid()) return false;
    // Comes before the geo_ test because a "lan" rule has no geo data.
    if (country_ == "lan") return IsLAN(ip);
    if (!geo_) return false;
    // The mode is read on each call, so it may have been switched on since construction; with no
    // matcher the answer is then no.
    if (geo_->GeodataMode()) return matcher_ && matcher_->MatchIp(ip);
    const auto codes = geo_->LookupCode(Bytes(ip));
    return std::find(codes.begin(), codes.end(), country_) != codes.end();
  }

  // The DNS fallback filter's answer: outside the country.
  bool Outside(const netip::Addr& ip) const {
    // Not simply the negation of MatchIp: an unset address, a LAN address or missing geo data
    // gives false in both.
    if (!ip.IsValid() || IsLAN(ip) || !geo_) return false;
    if (geo_->GeodataMode()) return matcher_ && !matcher_->MatchIp(ip);
    const auto codes = geo_->LookupCode(Bytes(ip));
    // An address with no country codes at all counts as outside.
    return std::find(codes.begin(), codes.end(), country_) == codes.end();
  }

 private:
  // The lookup with the record's per-side code list as a cache.
  bool HitRecord(constant::Metadata& m, const netip::Addr& ip) const {
    // "lan" is decided from the address alone and leaves the record's code lists untouched.
    if (country_ == "lan") return IsLAN(ip);
    if (!geo_) return false;
    constant::GeoCodes& codes = options_.source ? m.src_geo_ip : m.dst_geo_ip;
    if (geo_->GeodataMode()) {
      // In geodata mode the list holds only codes that have already hit. A code found there
      // settles the match, but a missing one proves nothing, so the matcher must still be asked.
      if (Holds(codes, country_)) return true;
      if (!matcher_ || !matcher_->MatchIp(ip)) return false;
      // Builds a new list instead of changing the shared one, so other holders of the old list see
      // no change. For example, a null list and a hit for "cn" give {"cn"}; a later hit for "us"
      // would give {"cn", "us"}.
      auto grown = std::make_shared<std::vector<std::string>>(codes ? *codes : std::vector<std::string>{});
      grown->push_back(country_);
      codes = std::move(grown);
      return true;
    }
    // In database mode one lookup fetches all codes of the address. An empty result is stored too,
    // as a non-null list, so later rules on this side do not repeat a lookup that found nothing.
    if (!codes) codes = std::make_shared<const std::vector<std::string>>(geo_->LookupCode(Bytes(ip)));
    return Holds(codes, country_);
  }

  const std::string country_;
  const std::string adapter_;
  const AddressOptions options_;
  const std::shared_ptr<GeoData> geo_;
  const std::shared_ptr<const constant::IpMatcher> matcher_;
  const int records_;
};

// Matches the rule host against one site list. A rule built while the files were held has no
// matcher and answers no.
class GeoSite final : public constant::RuleGroup, public constant::DomainMatcher {
 public:
  GeoSite(std::string_view country, std::string_view adapter, std::shared_ptr<const constant::DomainMatcher> matcher,
          int records)
      : country_(country), adapter_(adapter), matcher_(std::move(matcher)), records_(records) {}
  const std::string& Adapter() const override { return adapter_; }
  const std::string& Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kGeoSite; }
  int GetRecodeSize() const override { return records_; }
  bool MatchDomain(std::string_view host) const override {
    // The empty host is turned away here, before a list pattern could accept it.
    return !host.empty() && matcher_ && matcher_->MatchDomain(host);
  }
  Task<std::pair<bool, std::string>> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override {
    co_return std::pair<bool, std::string>{MatchDomain(m.RuleHost()), adapter_};
  }

 private:
  const std::string country_;
  const std::string adapter_;
  const std::shared_ptr<const constant::DomainMatcher> matcher_;
  const int records_;
};

// Compares the network number of the address with the payload as text, so "1221" matches but
// "AS1221" does not.
class ASN final : public Base {
 public:
  ASN(std::string_view asn, std::string_view adapter, AddressOptions o, std::shared_ptr<GeoData> geo)
      : asn_(asn), adapter_(adapter), options_(o), geo_(std::move(geo)) {}
  const std::string& Adapter() const override { return adapter_; }
  const std::string& Payload() const override { return asn_; }
  constant::RuleType RuleType() const override {
    return options_.source ? constant::RuleType::kSrcIPASN : constant::RuleType::kIPASN;
  }
  Task<std::pair<bool, std::string>> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override {
    const netip::Addr ip = co_await RuleAddress(m, helper, options_);
    // This early exit leaves the record's ASN field as it was.
    if (!ip.IsValid() || !geo_) co_return std::pair<bool, std::string>{false, adapter_};
    // The finding is stored whether or not the rule hits, as number, space and organisation, for
    // example "1221 Telstra Pty Ltd". Unlike the country codes, it is looked up again by each ASN
    // rule.
    auto [number, organisation] = geo_->LookupASN(Bytes(ip));
    (options_.source ? m.src_ip_asn : m.dst_ip_asn) = number + " " + organisation;
    co_return std::pair<bool, std::string>{number == asn_, adapter_};
  }

 private:
  const std::string asn_;
  const std::string adapter_;
  const AddressOptions options_;
  const std::shared_ptr<GeoData> geo_;
};

// Turns a country rule into the filter by asking Outside instead of MatchIp; it shares ownership
// of the rule.
class DNSFallbackFilter final : public constant::IpMatcher {
 public:
  explicit DNSFallbackFilter(std::shared_ptr<GeoIP> geoip) : geoip_(std::move(geoip)) {}
  bool MatchIp(const netip::Addr& ip) const override { return geoip_->Outside(ip); }

 private:
  const std::shared_ptr<GeoIP> geoip_;
};

}  // namespace

std::shared_ptr<GeoData> GetGeoData() {
  // Asked again for each new rule; a rule then keeps what it was given, so replacing the service
  // affects only rules built later.
  if (auto geo = constant::Services()->geo_data) return geo;
  return EngineGeoData();
}

std::shared_ptr<GeoData> EngineGeoData() {
  // The language guarantees that this is initialised once, even when several threads arrive
  // together.
  static const std::shared_ptr<GeoData> engine = std::make_shared<Engine>();
  return engine;
}

bool IsLAN(const netip::Addr& ip) {
  if (ip.IsPrivate() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() || ip.IsLinkLocalUnicast()) {
    return true;
  }
  // Depends on the host mapper installed at the time of the call, so the answer for one address
  // can change while the program runs.
  return component::resolver::IsFakeBroadcastIP(ip);
}

Result<GeoIPRulePtr> NewGEOIP(std::string_view country, std::string_view adapter, AddressOptions options) {
  std::string code = ToLowerUnicode(country);
  // Returns before any geo data is touched, so a "lan" rule works with no database present.
  if (code == "lan") return std::make_shared<GeoIP>(std::move(code), adapter, options, nullptr, nullptr, 0);
  auto geo = GetGeoData();
  Error err = geo->InitGeoIP();
  // Must come before the general error test, which would refuse the rule. The rule is accepted
  // with neither geo data nor matcher.
  if (err == geodata::ErrFilesHeld()) {
    log::Infoln("GeoIP rule %s => %s not checked: %s", code, std::string(adapter), err);
    return std::make_shared<GeoIP>(std::move(code), adapter, options, nullptr, nullptr, 0);
  }
  if (err) {
    log::Errorln("can't initial GeoIP: %s", err);
    return Fail(err);
  }
  std::shared_ptr<const constant::IpMatcher> matcher;
  int records = 0;
  if (geo->GeodataMode()) {
    // Only geodata mode needs a matcher. In database mode an unknown code is therefore not noticed
    // here; the rule just never finds it among the looked-up codes.
    auto m = geo->GeoIPMatcher(code);
    if (!m) return Fail(Errorf("[GeoIP] %w", m.error()));
    std::tie(matcher, records) = std::move(*m);
    log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", code, std::string(adapter), records);
  }
  return std::make_shared<GeoIP>(std::move(code), adapter, options, std::move(geo), std::move(matcher), records);
}

// Follows the steps of NewGEOIP, but a list matcher is needed in either mode and the payload keeps
// its letter case.
Result<RulePtr> NewGEOSITE(std::string_view country, std::string_view adapter) {
  auto geo = GetGeoData();
  Error err = geo->InitGeoSite();
  if (err == geodata::ErrFilesHeld()) {
    log::Infoln("GeoSite rule %s => %s not checked: %s", std::string(country), std::string(adapter), err);
    return std::make_shared<GeoSite>(country, adapter, nullptr, 0);
  }
  if (err) {
    log::Errorln("can't initial GeoSite: %s", err);
    return Fail(err);
  }
  auto m = geo->GeoSiteMatcher(country);
  if (!m) return Fail(Errorf("load GeoSite data error, %w", m.error()));
  log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", std::string(country), std::string(adapter),
              m->second);
  // The record count is a plain int, so moving m->first out in the same call does not disturb it.
  return std::make_shared<GeoSite>(country, adapter, std::move(m->first), m->second);
}

// Only makes the database ready; the number is not checked, and the lookups happen during
// matching.
Result<RulePtr> NewIPASN(std::string_view asn, std::string_view adapter, AddressOptions options) {
  auto geo = GetGeoData();
  Error err = geo->InitASN();
  if (err == geodata::ErrFilesHeld()) {
    log::Infoln("IP-ASN rule %s => %s not checked: %s", std::string(asn), std::string(adapter), err);
    return std::make_shared<ASN>(asn, adapter, options, nullptr);
  }
  if (err) {
    log::Errorln("can't initial ASN: %s", err);
    return Fail(err);
  }
  return std::make_shared<ASN>(asn, adapter, options, std::move(geo));
}

std::shared_ptr<constant::IpMatcher> NewDNSFallbackFilter(GeoIPRulePtr geoip) {
  // The cast is unchecked, so the rule must be one that NewGEOIP made, and it must not be null
  // because the filter dereferences it.
  return std::make_shared<DNSFallbackFilter>(std::static_pointer_cast<GeoIP>(std::move(geoip)));
}

}  // namespace harlix::rules::common
