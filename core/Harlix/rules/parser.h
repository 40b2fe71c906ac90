// Building a live rule from a split rule line: the keyword selects the rule
// kind, which gets the payload, the target and the parameters it honours.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Harlix/rules/common/address.h"
#include "Harlix/rules/common/base.h"

namespace harlix::rules {

using common::SubRules;
using common::SubRulesPtr;
using constant::RulePtr;

// (rule type, payload, target, parameters, sub-rule lists) → rule. The type
// is compared exactly, so pass the upper-cased type ParseRulePayload gives.
// Fails with "missing subsequent parameters: %s" for an empty payload (but for
// MATCH), "uid rule not support this platform" for UID and "unsupported rule
// type: %s" for an unknown keyword; a rule kind's own error passes unchanged.
Result<RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const SubRulesPtr& sub_rules);

// RULE-SET rules are made by the engine services' make_rule_set; without it
// RULE-SET lines fail with "rule providers are not available".

}  // namespace harlix::rules
