// Rules that combine other rules: AND, OR and NOT over parenthesised
// conditions, and SUB-RULE, which tests one condition and then searches a
// named list of rules.
#pragma once

#include <string_view>

#include "Harlix/rules/common/base.h"

namespace harlix::rules::logic {

using common::ParseRuleFunc;
using common::SubRulesPtr;
using constant::RulePtr;

// "((DOMAIN,a.b),(NETWORK,UDP))" or "(DOMAIN,a.b),(NETWORK,UDP)": the
// outermost groups are the conditions, each parsed by `parse` without target.
Result<RulePtr> NewAND(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
Result<RulePtr> NewOR(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
// Exactly one condition: "not rule must contain one rule".
Result<RulePtr> NewNOT(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
// "(NETWORK,TCP)" with the target naming a list of `sub_rules`; exactly one
// condition: "Sub-Rule rule must contain one rule".
Result<RulePtr> NewSubRule(std::string_view payload, std::string_view adapter, SubRulesPtr sub_rules,
                           const ParseRuleFunc& parse);

}  // namespace harlix::rules::logic
