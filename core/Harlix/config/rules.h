// The `rule-providers`, `sub-rules`, `rules` and `hosts` sections: rule
// providers by name, named rule lists checked for loops, the rule list with
// every target, sub-rule and rule set resolved, and the static host table.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/resolver/host.h"
#include "Harlix/component/trie/domain.h"
#include "Harlix/config/proxies.h"
#include "Harlix/config/sniffer.h"
#include "Harlix/constant/rule.h"
#include "Harlix/rules/common/base.h"

namespace harlix::config {

struct RawConfig;

using RuleList = std::vector<constant::RulePtr>;
using SubRules = rules::common::SubRules;
using HostTable = std::shared_ptr<component::trie::DomainTrie<component::resolver::HostValue>>;

// Every entry of `rule-providers`; a provider's own error passes unchanged.
Result<RuleProviders> parseRuleProviders(const RawConfig& raw);

// Every `sub-rules` list (names may refer to each other in any order), then
// the loop check.
Result<std::shared_ptr<SubRules>> parseSubRules(const RawConfig& raw, const Proxies& proxies,
                                                const RuleProviders& rule_providers);

// Follows the SUB-RULE rules of `name` depth first; fails for a target that
// is no list, or one already on `path`.
Error verifySubRuleCircularReferences(const std::string& name, const SubRules& sub_rules,
                                      std::vector<std::string> path);

// The rule texts in order; `label` names the list in messages ("rules",
// "sub-rules[name]").
Result<RuleList> parseRules(const std::vector<std::string>& texts, const Proxies& proxies,
                            const RuleProviders& rule_providers, const std::shared_ptr<const SubRules>& sub_rules,
                            std::string_view label);

// localhost, then every `hosts` entry; an alias whose chain leads back to
// its key, or into a loop of other names, fails.
Result<HostTable> parseHosts(const RawConfig& raw);

}  // namespace harlix::config
