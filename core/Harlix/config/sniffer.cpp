/*
 * Two list parsers share one scheme: an entry with a known prefix becomes matchers at once, while
 * plain entries collect in one container that is appended after the loop. Rule-set entries go
 * through a behaviour check, then rule parsing, then a cast to the matcher interface the list
 * needs. The section parser settles ports and sniffer types first and then runs the list parsers
 * over its four lists. The first error stops the work and is returned, so a caller gets complete
 * settings or none.
 */
#include "Harlix/config/sniffer.h"

#include <algorithm>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/trie/domain_set.h"
#include "Harlix/constant/enum_text.h"
#include "Harlix/log/log.h"
#include "Harlix/rules/common/geo.h"
#include "Harlix/rules/parser.h"

namespace harlix::config {
namespace {

using constant::provider::RuleBehavior;

// Always yields at least one piece, and empty pieces are kept: "a,,b" gives "a", "" and "b", and
// an empty text gives one empty string. The last piece needs no special case because substr with
// npos runs to the end.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The names of a "kind:a,b" entry: the part after the first colon up to
// any further colon, split at commas.
std::vector<std::string> SubKeys(std::string_view entry) { return Split(Split(entry, ':')[1], ','); }

// The rule-set rule of `name`, which also serves as a matcher.
Result<constant::RulePtr> RuleSetRule(const std::string& name, const std::string& label) {
  // A list entry never resolves the name it matches.
  static const std::vector<std::string> kParams = {"no-resolve"};
  // The label takes the rule's adapter position, so a matcher can be traced back to the list it
  // came from.
  return rules::ParseRule("RULE-SET", name, label, kParams, nullptr);
}

// Checks that the provider exists and its behaviour fits; `refused` is the
// behaviour that cannot serve, `what` the kind of rule a classical one is
// reduced to.
Error CheckRuleProvider(const std::string& name, const RuleProviders& rule_providers, RuleBehavior refused,
                        std::string_view expected, std::string_view what) {
  auto it = rule_providers.find(name);
  // A name registered with a null provider counts as missing, which also keeps the Behavior() call
  // below from dereferencing null.
  if (it == rule_providers.end() || !it->second) return Errorf("not found rule-set: %s", name);
  const RuleBehavior behavior = it->second->Behavior();
  if (behavior == refused) return Errorf("rule provider type error, except %s,actual %s", expected, behavior.String());
  // A classical provider passes with a warning, since it may mix rule kinds and just those of the
  // wanted kind can match here.
  if (behavior == RuleBehavior::kClassical) {
    log::Warnln("%s provider is %s, only matching it contain %s rule", name, behavior.String(), what);
  }
  return {};
}

// Merges a port list; a failure is the range parser's error.
Result<common::utils::IntRanges<std::uint16_t>> ParsePorts(const std::vector<std::string>& ports) {
  return common::utils::NewUnsignedRangesFromList<std::uint16_t>(ports);
}

// Stores `config` under every sniffer type whose name is `name` upper-cased.
Error AddSniffer(SnifferSettings& out, const std::string& name, const component::sniffer::SnifferConfig& config) {
  // Work on a copy so that the error below can quote the name as the user wrote it.
  std::string upper = name;
  // The unsigned char parameter matters: std::toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  bool found = false;
  // A sniffer type must be listed here to be configurable; a name outside this list ends in the
  // error below.
  for (int v : {constant::sniffer::Type::kTLS, constant::sniffer::Type::kHTTP, constant::sniffer::Type::kQUIC}) {
    if (constant::sniffer::Type(v).String() == upper) {
      // Assignment replaces an earlier entry, so "tls" and "TLS" in one section leave a single TLS
      // config, the one added last.
      out.Sniffers[constant::sniffer::Type(v)] = config;
      found = true;
    }
  }
  if (!found) return Errorf("not find the sniffer[%s]", name);
  return {};
}

}  // namespace

// The provider is checked before the rule is built, so a missing name or an address-only provider
// gives its specific error instead of a failed cast.
Result<std::shared_ptr<const constant::DomainMatcher>> parseDomainRuleSet(const std::string& name,
                                                                          const std::string& label,
                                                                          const RuleProviders& rule_providers) {
  if (Error e = CheckRuleProvider(name, rule_providers, RuleBehavior::kIPCIDR, "domain", "domain")) return Fail(e);
  auto rule = RuleSetRule(name, label);
  if (!rule) return Fail(rule.error());
  // The parser returns a general rule pointer; the cast gives null when the rule does not
  // implement domain matching. The result shares ownership with the rule.
  auto matcher = std::dynamic_pointer_cast<const constant::DomainMatcher>(*rule);
  if (!matcher) return Fail(Errorf("rule-set %s cannot match domains", name));
  return matcher;
}

// Mirrors parseDomainRuleSet with the roles swapped: here the domain behaviour is refused and the
// rule must implement address matching.
Result<std::shared_ptr<const constant::IpMatcher>> parseIPRuleSet(const std::string& name, const std::string& label,
                                                                  const RuleProviders& rule_providers) {
  if (Error e = CheckRuleProvider(name, rule_providers, RuleBehavior::kDomain, "ipcidr", "ip")) return Fail(e);
  auto rule = RuleSetRule(name, label);
  if (!rule) return Fail(rule.error());
  auto matcher = std::dynamic_pointer_cast<const constant::IpMatcher>(*rule);
  if (!matcher) return Fail(Errorf("rule-set %s cannot match addresses", name));
  return matcher;
}

Result<DomainMatchers> parseDomain(const std::vector<std::string>& list,
                                   std::optional<component::trie::DomainTrie<component::trie::Empty>> trie,
                                   const std::string& label, const RuleProviders& rule_providers) {
  DomainMatchers out;
  for (const auto& entry : list) {
    // The lower-cased copy serves to recognise the prefix; names are cut from the original entry,
    // so a rule-set name keeps its letter case for the provider lookup.
    const std::string lower = constant::ToLower(entry);
    // The searched text contains a colon, which guarantees that SubKeys finds a second piece to
    // index. Any new prefix tested here must keep its colon.
    if (lower.find("geosite:") != std::string::npos) {
      for (const auto& name : SubKeys(entry)) {
        auto rule = rules::common::NewGEOSITE(name, label);
        if (!rule) return Fail(rule.error());
        auto matcher = std::dynamic_pointer_cast<const constant::DomainMatcher>(*rule);
        if (!matcher) return Fail(Errorf("GeoSite %s cannot match domains", name));
        out.push_back(std::move(matcher));
      }
    } else if (lower.find("rule-set:") != std::string::npos) {
      for (const auto& name : SubKeys(entry)) {
        auto matcher = parseDomainRuleSet(name, label, rule_providers);
        if (!matcher) return Fail(matcher.error());
        out.push_back(std::move(*matcher));
      }
    } else {
      // Created on the first plain entry, so a list of prefixed entries alone allocates no trie.
      if (!trie) trie.emplace();
      if (Error e = trie->Insert(entry, {})) return Fail(e);
    }
  }
  // The set comes last wherever the plain names stood: {"a.example", "rule-set:ads"} gives the
  // rule set at index 0 and the domain set at index 1.
  if (trie && !trie->IsEmpty()) out.push_back(component::trie::NewDomainSet(*trie));
  return out;
}

// A non-null `set` is extended in place, and that same object is then placed in the result, so a
// caller that keeps its pointer sees the added and merged ranges.
Result<IpMatchers> parseIPCIDR(const std::vector<std::string>& list, std::shared_ptr<component::cidr::IpCidrSet> set,
                               const std::string& label, const RuleProviders& rule_providers) {
  IpMatchers out;
  for (const auto& entry : list) {
    const std::string lower = constant::ToLower(entry);
    if (lower.find("geoip:") != std::string::npos) {
      for (const auto& code : SubKeys(entry)) {
        auto rule = rules::common::NewGEOIP(code, label, {});
        if (!rule) return Fail(rule.error());
        // No cast is needed, unlike for GeoSite: this pointer already converts to an address
        // matcher.
        out.push_back(std::move(*rule));
      }
    } else if (lower.find("rule-set:") != std::string::npos) {
      for (const auto& name : SubKeys(entry)) {
        auto matcher = parseIPRuleSet(name, label, rule_providers);
        if (!matcher) return Fail(matcher.error());
        out.push_back(std::move(*matcher));
      }
    } else {
      if (!set) set = std::make_shared<component::cidr::IpCidrSet>();
      if (Error e = set->AddIpCidrForString(entry)) return Fail(e);
    }
  }
  if (set && !set->IsEmpty()) {
    // Merging has to follow the last insertion and precede the push, because the result exposes
    // the set as const.
    if (Error e = set->Merge()) return Fail(e);
    out.push_back(std::move(set));
  }
  return out;
}

Result<SnifferSettings> parseSniffer(const RuleProviders& rule_providers, const RawSniffer& raw) {
  SnifferSettings out;
  out.Enable = raw.Enable;
  out.ForceDnsMapping = raw.ForceDnsMapping;
  out.ParsePureIp = raw.ParsePureIp;

  // The two forms are exclusive: one entry under Sniff is enough for Sniffing and the shared port
  // list to be ignored, even if they hold invalid values. Enable does not skip any parsing, so a
  // disabled section can still fail.
  if (!raw.Sniff.empty()) {
    for (const auto& [name, entry] : raw.Sniff) {
      auto ports = ParsePorts(entry.Ports);
      if (!ports) return Fail(ports.error());
      // An entry's own override setting wins, including an explicit false; the section's value
      // fills in when the entry has none.
      component::sniffer::SnifferConfig config{entry.OverrideDest.value_or(raw.OverrideDest), std::move(*ports)};
      if (Error e = AddSniffer(out, name, config)) return Fail(e);
    }
  } else {
    if (out.Enable && !raw.Sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    // Parsed before the loop and even when Sniffing is empty, so a bad port list is reported in
    // either case. Each named sniffer then gets its own copy of the ranges.
    auto ports = ParsePorts(raw.Ports);
    if (!ports) return Fail(ports.error());
    for (const auto& name : raw.Sniffing) {
      if (Error e = AddSniffer(out, name, {raw.OverrideDest, *ports})) return Fail(e);
    }
  }

  // The four lists are parsed in a fixed order, which decides the error a section with several bad
  // lists reports. Wrapping with the key's name tells the user which list failed; the label does
  // the same for the rules built from it.
  auto force_domain = parseDomain(raw.ForceDomain, std::nullopt, "sniffer.force-domain", rule_providers);
  if (!force_domain) return Fail(Errorf("error in force-domain, error:%w", force_domain.error()));
  out.ForceDomain = std::move(*force_domain);

  auto skip_src = parseIPCIDR(raw.SkipSrcAddress, nullptr, "sniffer.skip-src-address", rule_providers);
  if (!skip_src) return Fail(Errorf("error in skip-src-address, error:%w", skip_src.error()));
  out.SkipSrcAddress = std::move(*skip_src);

  auto skip_dst = parseIPCIDR(raw.SkipDstAddress, nullptr, "sniffer.skip-dst-address", rule_providers);
  if (!skip_dst) return Fail(Errorf("error in skip-dst-address, error:%w", skip_dst.error()));
  out.SkipDstAddress = std::move(*skip_dst);

  auto skip_domain = parseDomain(raw.SkipDomain, std::nullopt, "sniffer.skip-domain", rule_providers);
  if (!skip_domain) return Fail(Errorf("error in skip-domain, error:%w", skip_domain.error()));
  out.SkipDomain = std::move(*skip_domain);
  return out;
}

}  // namespace harlix::config
