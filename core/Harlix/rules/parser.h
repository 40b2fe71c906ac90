// Building a live rule from a split rule line: the keyword selects the rule
// kind, which gets the payload, the target and the parameters it honours.
#pragma once

#include <functional>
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

// Makes RULE-SET rules: (provider name, target, address flags) → rule. The
// rule-provider package installs it; until then RULE-SET lines fail.
using RuleSetFactory =
    std::function<Result<RulePtr>(std::string_view name, std::string_view adapter, common::AddressOptions options)>;
void SetRuleSetFactory(RuleSetFactory factory);

}  // namespace harlix::rules
