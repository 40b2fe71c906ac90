// Test helpers of the section parsers: YAML fixtures as dynamic values or
// as sections of a whole document, fake geo data and rule providers.
#pragma once

#include <yaml-cpp/yaml.h>

#include <stdexcept>
#include <string>

#include "Harlix/common/structure/structure.h"
#include "Harlix/component/trie/domain_set.h"
#include "Harlix/config/raw_config.h"
#include "Harlix/config/sniffer.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/rules/common/geo.h"
#include "Harlix/rules/parser.h"

namespace harlix::config::testing {

// Plain scalars become booleans and numbers where they read as one; quoted
// scalars stay texts.
inline structure::Value FromNode(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return {};
    case YAML::NodeType::Sequence: {
      structure::List list;
      for (const auto& item : n) list.push_back(FromNode(item));
      return list;
    }
    case YAML::NodeType::Map: {
      structure::Map map;
      for (const auto& e : n) map.Append(e.first.as<std::string>(), FromNode(e.second));
      return map;
    }
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string text = n.Scalar();
  if (n.Tag() == "?") {
    if (text == "true" || text == "false") return text == "true";
    try {
      size_t used = 0;
      long long v = std::stoll(text, &used);
      if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
  }
  return text;
}

inline structure::Value FromYAML(const std::string& text) { return FromNode(YAML::Load(text)); }

// Decodes `text` as one section of a configuration document, the way the
// document reader does, and hands back that section.
inline Error DecodeSection(const std::string& key, const std::string& text, RawConfig& out) {
  std::string doc = key + ":\n";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    doc += "  " + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  auto raw = UnmarshalRawConfig(doc);
  if (!raw) return raw.error();
  out = std::move(*raw);
  return {};
}
inline Error DecodeSection(const std::string& text, RawDNS& out) {
  RawConfig raw;
  Error e = DecodeSection("dns", text, raw);
  if (!e) out = raw.DNS;
  return e;
}
inline Error DecodeSection(const std::string& text, RawSniffer& out) {
  RawConfig raw;
  Error e = DecodeSection("sniffer", text, raw);
  if (!e) out = raw.Sniffer;
  return e;
}
inline Error DecodeSection(const std::string& text, RawTun& out) {
  RawConfig raw;
  Error e = DecodeSection("tun", text, raw);
  if (!e) out = raw.Tun;
  return e;
}

// Geo data whose GeoSite list "x" matches exactly "site-x.test" and whose
// GeoIP code "x" matches 198.51.100.0/24; it remembers the codes asked for.
// A failing one has neither database.
class FakeGeo final : public rules::common::GeoData {
 public:
  explicit FakeGeo(bool failing) : failing_(failing) {}
  bool GeodataMode() const override { return true; }
  Error InitGeoIP() override { return failing_ ? Error::New("no GeoIP here") : Error{}; }
  Error InitGeoSite() override { return failing_ ? Error::New("no GeoSite here") : Error{}; }
  Error InitASN() override { return {}; }
  Result<std::pair<std::shared_ptr<const constant::IpMatcher>, int>> GeoIPMatcher(std::string_view code) override {
    codes.emplace_back(code);
    auto set = std::make_shared<component::cidr::IpCidrSet>();
    (void)set->AddIpCidrForString("198.51.100.0/24");
    (void)set->Merge();
    return std::pair<std::shared_ptr<const constant::IpMatcher>, int>{set, 1};
  }
  Result<std::pair<std::shared_ptr<const constant::DomainMatcher>, int>> GeoSiteMatcher(
      std::string_view code) override {
    codes.emplace_back(code);
    component::trie::DomainTrie<component::trie::Empty> trie;
    (void)trie.Insert("site-" + std::string(code) + ".test", {});
    return std::pair<std::shared_ptr<const constant::DomainMatcher>, int>{component::trie::NewDomainSet(trie), 1};
  }
  std::vector<std::string> LookupCode(std::span<const std::uint8_t>) override { return {}; }
  std::pair<std::string, std::string> LookupASN(std::span<const std::uint8_t>) override { return {}; }

  std::vector<std::string> codes;

 private:
  bool failing_;
};

// A rule provider that only has a name and a behaviour.
class FakeProvider final : public constant::provider::RuleProvider {
 public:
  FakeProvider(std::string name, constant::provider::RuleBehavior b) : name_(std::move(name)), behavior_(b) {}
  Task<Error> Initial() override { co_return Error{}; }
  const std::string& Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::kRule; }
  Task<Error> Update() override { co_return Error{}; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::kInline; }
  constant::provider::RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override { return 0; }
  Task<bool> Match(constant::Metadata&, const constant::RuleMatchHelper&) override { co_return false; }
  std::shared_ptr<const void> Strategy() const override { return nullptr; }

 private:
  std::string name_;
  constant::provider::RuleBehavior behavior_;
};

// A rule set that serves as both matchers: it matches the name
// "<set>.ruleset.test" and no address; it keeps the label it was made with.
class FakeRuleSet final : public constant::Rule, public constant::DomainMatcher, public constant::IpMatcher {
 public:
  FakeRuleSet(std::string name, std::string adapter) : name_(std::move(name)), adapter_(std::move(adapter)) {}
  const std::string& Adapter() const override { return adapter_; }
  Task<std::pair<bool, std::string>> Match(constant::Metadata&, const constant::RuleMatchHelper&) override {
    co_return std::pair<bool, std::string>{false, ""};
  }
  const std::string& Payload() const override { return name_; }
  std::vector<std::string> ProviderNames() const override { return {name_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kRuleSet; }
  bool MatchDomain(std::string_view d) const override { return d == name_ + ".ruleset.test"; }
  bool MatchIp(const netip::Addr&) const override { return false; }

 private:
  std::string name_, adapter_;
};

// Puts fake geo data and a fake rule-set maker in force for one test;
// afterwards the services before it are back.
class WithFakes {
 public:
  explicit WithFakes(bool failing_geo = false)
      : geo(std::make_shared<FakeGeo>(failing_geo)), services_([this](constant::EngineServices& s) {
          s.geo_data = geo;
          s.make_rule_set = [](std::string_view name, std::string_view adapter,
                               rules::common::AddressOptions) -> Result<constant::RulePtr> {
            return std::make_shared<FakeRuleSet>(std::string(name), std::string(adapter));
          };
        }) {}
  WithFakes(const WithFakes&) = delete;
  WithFakes& operator=(const WithFakes&) = delete;

  std::shared_ptr<FakeGeo> geo;

 private:
  constant::ServicesOverride services_;
};

inline RuleProviders Providers() {
  using B = constant::provider::RuleBehavior;
  RuleProviders p;
  for (auto [name, b] : {std::pair{"ads", B::kDomain}, std::pair{"private", B::kDomain}, std::pair{"cnip", B::kIPCIDR},
                         std::pair{"mixed", B::kClassical}}) {
    p[name] = std::make_shared<FakeProvider>(name, b);
  }
  return p;
}

}  // namespace harlix::config::testing
