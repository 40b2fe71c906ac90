// Lists of domains or addresses that may also name GeoSite or GeoIP lists and
// rule sets, turned into matchers (the DNS fake-IP filter and policy keys and
// the sniffer's lists use them), and the `sniffer` section turned into the
// sniffer settings the tunnel's dispatcher is made from.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/cidr/ipcidr_set.h"
#include "Harlix/component/sniffer/dispatcher.h"
#include "Harlix/component/trie/domain.h"
#include "Harlix/config/raw_sniffer.h"
#include "Harlix/constant/provider/interface.h"
#include "Harlix/constant/rule.h"

namespace harlix::config {

using RuleProviders = std::map<std::string, constant::provider::RuleProviderPtr>;
using DomainMatchers = std::vector<std::shared_ptr<const constant::DomainMatcher>>;
using IpMatchers = std::vector<std::shared_ptr<const constant::IpMatcher>>;

// Domain list entries in order: "geosite:a,b" gives a GeoSite matcher per
// list, "rule-set:x,y" a rule-set matcher per name (prefixes in any letter
// case); every other entry goes into `trie` (a new one when null), and a
// trie that holds anything ends the list as one domain set.
Result<DomainMatchers> parseDomain(const std::vector<std::string>& list,
                                   std::optional<component::trie::DomainTrie<component::trie::Empty>> trie,
                                   const std::string& label, const RuleProviders& rule_providers);
// The same for address lists with "geoip:" and "rule-set:"; plain entries
// are prefixes gathered into one merged range set at the end.
Result<IpMatchers> parseIPCIDR(const std::vector<std::string>& list, std::shared_ptr<component::cidr::IpCidrSet> set,
                               const std::string& label, const RuleProviders& rule_providers);

// The matcher of a rule provider used as a domain or address list; refuses
// a provider of the other behaviour and warns for a classical one.
Result<std::shared_ptr<const constant::DomainMatcher>> parseDomainRuleSet(const std::string& name,
                                                                          const std::string& label,
                                                                          const RuleProviders& rule_providers);
Result<std::shared_ptr<const constant::IpMatcher>> parseIPRuleSet(const std::string& name, const std::string& label,
                                                                  const RuleProviders& rule_providers);

// What the sniffer dispatcher is made from.
using SnifferSettings = component::sniffer::Config;

Result<SnifferSettings> parseSniffer(const RuleProviders& rule_providers, const RawSniffer& raw);

}  // namespace harlix::config
