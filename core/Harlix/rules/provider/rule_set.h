// The RULE-SET rule (RULE-SET,name,target): hits when the named rule
// provider matches the connection. Providers are looked up by name in the
// provider view of the tunnel the rule was made with, at match time.
#pragma once

#include <string_view>

#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/provider/interface.h"
#include "Harlix/rules/common/address.h"

namespace harlix::rules::provider {

// The provider view of the tunnel in the engine's services record, which
// provider updates report to; null when none is in force.
constant::provider::Tunnel* GetTunnel();

// A RULE-SET rule that looks its provider up in `tunnel` (null: it never
// hits); it also answers MatchDomain and MatchIp for a bare host or address
// (constant::DomainMatcher, constant::IpMatcher).
Result<constant::RulePtr> NewRuleSet(constant::provider::Tunnel* tunnel, std::string_view name,
                                     std::string_view adapter, common::AddressOptions options);

// The rule-set maker of the engine's services record: RULE-SET rules that
// look their providers up in `tunnel`.
decltype(constant::EngineServices::make_rule_set) RuleSetMaker(constant::provider::Tunnel* tunnel);

}  // namespace harlix::rules::provider
