// The RULE-SET rule (RULE-SET,name,target): hits when the named rule
// provider matches the connection. Providers are looked up by name in the
// provider view of the tunnel at match time.
#pragma once

#include <string_view>

#include "Harlix/constant/provider/interface.h"
#include "Harlix/rules/common/address.h"

namespace harlix::rules::provider {

// Sets the provider view of the tunnel that RULE-SET rules and provider
// updates use (the configuration sets it before it builds the providers), and
// lets the rule parser build RULE-SET rules from then on.
void SetTunnel(constant::provider::Tunnel* tunnel);
constant::provider::Tunnel* GetTunnel();

// A RULE-SET rule; it also answers MatchDomain and MatchIp for a bare host
// or address (constant::DomainMatcher, constant::IpMatcher).
Result<constant::RulePtr> NewRuleSet(std::string_view name, std::string_view adapter, common::AddressOptions options);

}  // namespace harlix::rules::provider
