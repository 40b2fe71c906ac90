/*
 * Turns the parts of a split rule line into a rule object by looking its keyword up in a table of
 * constructors. ParseRule checks the payload, finds the builder, reduces the parameter list to two
 * address flags and passes everything on in one Args value. The combining rules also receive Parse
 * as a callback, so a condition inside AND, OR, NOT or SUB-RULE goes through the same table, and
 * nesting becomes recursion through ParseRule. The table is filled on first use and only read
 * afterwards.
 */
#include "Harlix/rules/parser.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "Harlix/common/errors/format.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/rules/common/domain.h"
#include "Harlix/rules/common/geo.h"
#include "Harlix/rules/common/inbound.h"
#include "Harlix/rules/common/port.h"
#include "Harlix/rules/common/process.h"
#include "Harlix/rules/logic/logic.h"

namespace harlix::rules {
namespace {

using common::AddressOptions;
using constant::RuleType;

// What a keyword's constructor is given besides payload and target.
struct Args {
  // The views and the sub_rules reference point at ParseRule's own arguments, so an Args value is
  // valid only during the builder call.
  std::string_view payload, target;
  AddressOptions options;  // from "src" / "no-resolve"
  const SubRulesPtr& sub_rules;
};
using Builder = Result<RulePtr> (*)(const Args&);

// Widens a result holding a more specific rule pointer to the Result<RulePtr> that Builder
// demands, and forwards an error untouched.
template <class T>
Result<RulePtr> Up(Result<T> r) {
  if (!r) return Fail(r.error());
  return RulePtr(std::move(*r));
}

// Callback for the logic constructors. It has to be declared before Builders, whose lambdas name
// it, and it closes the loop from a nested condition back to ParseRule.
Result<RulePtr> Parse(std::string_view type, std::string_view payload, std::string_view target,
                      const std::vector<std::string>& params, const SubRulesPtr& sub_rules) {
  return ParseRule(type, payload, target, params, sub_rules);
}

// The same pair that "src" produces in ParseRule, so SRC-GEOIP behaves as GEOIP with "src". The
// SRC- address keywords use it instead of the line's own parameters.
constexpr AddressOptions kSourceOnly{true, true};

const std::unordered_map<std::string_view, Builder>& Builders() {
  // A lambda converts to Builder only if it captures nothing and returns exactly Result<RulePtr>,
  // so a constructor with another return type needs the trailing type or Up. The keys view string
  // literals, which outlive the table.
  static const std::unordered_map<std::string_view, Builder> table = {
      {"DOMAIN", [](const Args& a) -> Result<RulePtr> { return common::NewDomain(a.payload, a.target); }},
      {"DOMAIN-SUFFIX", [](const Args& a) -> Result<RulePtr> { return common::NewDomainSuffix(a.payload, a.target); }},
      {"DOMAIN-KEYWORD",
       [](const Args& a) -> Result<RulePtr> { return common::NewDomainKeyword(a.payload, a.target); }},
      {"DOMAIN-REGEX", [](const Args& a) { return common::NewDomainRegex(a.payload, a.target); }},
      {"DOMAIN-WILDCARD",
       [](const Args& a) -> Result<RulePtr> { return common::NewDomainWildcard(a.payload, a.target); }},
      {"GEOSITE", [](const Args& a) { return common::NewGEOSITE(a.payload, a.target); }},
      {"GEOIP", [](const Args& a) { return Up(common::NewGEOIP(a.payload, a.target, a.options)); }},
      {"SRC-GEOIP", [](const Args& a) { return Up(common::NewGEOIP(a.payload, a.target, kSourceOnly)); }},
      {"IP-ASN", [](const Args& a) { return common::NewIPASN(a.payload, a.target, a.options); }},
      {"SRC-IP-ASN", [](const Args& a) { return common::NewIPASN(a.payload, a.target, kSourceOnly); }},
      {"IP-CIDR", [](const Args& a) { return common::NewIPCIDR(a.payload, a.target, a.options); }},
      {"IP-CIDR6", [](const Args& a) { return common::NewIPCIDR(a.payload, a.target, a.options); }},
      {"SRC-IP-CIDR", [](const Args& a) { return common::NewIPCIDR(a.payload, a.target, kSourceOnly); }},
      {"IP-SUFFIX", [](const Args& a) { return common::NewIPSuffix(a.payload, a.target, a.options); }},
      {"SRC-IP-SUFFIX", [](const Args& a) { return common::NewIPSuffix(a.payload, a.target, kSourceOnly); }},
      {"SRC-PORT", [](const Args& a) { return common::NewPort(a.payload, a.target, RuleType::kSrcPort); }},
      {"DST-PORT", [](const Args& a) { return common::NewPort(a.payload, a.target, RuleType::kDstPort); }},
      {"IN-PORT", [](const Args& a) { return common::NewPort(a.payload, a.target, RuleType::kInPort); }},
      {"DSCP", [](const Args& a) { return common::NewDSCP(a.payload, a.target); }},
      {"IN-USER", [](const Args& a) { return common::NewInUser(a.payload, a.target); }},
      {"IN-NAME", [](const Args& a) { return common::NewInName(a.payload, a.target); }},
      {"IN-TYPE", [](const Args& a) { return common::NewInType(a.payload, a.target); }},
      {"PROCESS-NAME", [](const Args& a) { return common::NewProcess(a.payload, a.target, true, false); }},
      {"PROCESS-PATH", [](const Args& a) { return common::NewProcess(a.payload, a.target, false, false); }},
      {"PROCESS-NAME-REGEX", [](const Args& a) { return common::NewProcess(a.payload, a.target, true, true); }},
      {"PROCESS-PATH-REGEX", [](const Args& a) { return common::NewProcess(a.payload, a.target, false, true); }},
      {"RULE-SET",
       [](const Args& a) -> Result<RulePtr> {
         // Services are fetched for each RULE-SET line, not when the table is built, so a set
         // installed later is seen by the next line parsed.
         const constant::EngineServicesPtr services = constant::Services();
         if (!services->make_rule_set) {
           return Fail(Error::New("rule providers are not available", ErrorKind::kUnsupported));
         }
         return services->make_rule_set(a.payload, a.target, a.options);
       }},
      {"NETWORK", [](const Args& a) { return common::NewNetworkType(a.payload, a.target); }},
      {"UID",
       [](const Args&) -> Result<RulePtr> {
         return Fail(Error::New("uid rule not support this platform", ErrorKind::kUnsupported));
       }},
      {"SUB-RULE", [](const Args& a) { return logic::NewSubRule(a.payload, a.target, a.sub_rules, Parse); }},
      {"MATCH", [](const Args& a) -> Result<RulePtr> { return common::NewMatch(a.target); }},
      {"AND", [](const Args& a) { return logic::NewAND(a.payload, a.target, Parse); }},
      {"OR", [](const Args& a) { return logic::NewOR(a.payload, a.target, Parse); }},
      {"NOT", [](const Args& a) { return logic::NewNOT(a.payload, a.target, Parse); }},
  };
  return table;
}

// Exact, case-sensitive search: "No-Resolve" is not found when "no-resolve" is asked for.
bool Has(const std::vector<std::string>& params, std::string_view p) {
  return std::find(params.begin(), params.end(), p) != params.end();
}

}  // namespace

Result<RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const SubRulesPtr& sub_rules) {
  // MATCH is exempt because its builder reads only the target. This test comes before the lookup,
  // so an unknown keyword with an empty payload reports missing parameters, not an unsupported
  // type.
  if (type != "MATCH" && payload.empty()) {
    return Fail(ErrorfKind(ErrorKind::kInvalid, "missing subsequent parameters: %s", std::string(type)));
  }
  const auto& table = Builders();
  const auto it = table.find(type);
  if (it == table.end()) return Fail(ErrorfKind(ErrorKind::kInvalid, "unsupported rule type: %s", std::string(type)));
  AddressOptions options;
  options.source = Has(params, "src");
  // A source rule never needs the destination resolved, so "src" implies no_resolve: {"src"} gives
  // true/true, {"no-resolve"} gives false/true and an empty list false/false. Other parameters are
  // ignored without an error.
  options.no_resolve = options.source || Has(params, "no-resolve");
  return it->second(Args{payload, target, options, sub_rules});
}

}  // namespace harlix::rules
