// Splitting a rule line ("DOMAIN-SUFFIX,a.b,Proxy,no-resolve") into rule
// type, payload, target and parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harlix::rules::common {

struct RulePayload {
  std::string rule_type;  // upper case
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// Splits at every "," and trims spaces (only the space character) around each
// item. `need_target` says whether the line ends in a target. Never fails:
// a malformed line gives empty fields for the caller to reject.
RulePayload ParseRulePayload(std::string_view line, bool need_target);

}  // namespace harlix::rules::common
