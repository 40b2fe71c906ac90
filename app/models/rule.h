// A user-added routing rule (`Rule`: id and one rule line) and the same line
// taken apart into its fields (`ParsedRule`).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/json_read.h"
#include "app/models/record.h"

namespace norvane {

struct Rule {
  std::string id;
  std::string value;

  // A new rule for the line, with a fresh random UUID as its id.
  static Rule fromValue(std::string line);
  static Rule fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  bool operator==(const Rule&) const = default;
};
NORVANE_RECORD(Rule, id, value)

// The list with `rule` in place of the element of the same id, or with `rule`
// put at the front when no element has its id.
std::vector<Rule> updateWith(const std::vector<Rule>& rules, const Rule& rule);
// Moves the rule at `from` to the drop index `to`, which a list reports
// counting the moved rule itself; false (nothing moved) for an index outside.
bool moveRule(std::vector<Rule>& rules, int from, int to);

struct ParsedRule {
  RuleAction ruleAction = RuleAction::DOMAIN;
  std::optional<std::string> content;       // null for RULE-SET
  std::optional<std::string> ruleTarget;    // null for SUB-RULE
  std::optional<std::string> ruleProvider;  // RULE-SET only
  std::optional<std::string> subRule;       // SUB-RULE only
  bool noResolve = false;
  bool src = false;

  // Takes a rule line apart; fails for a line with fewer than two fields
  // besides the parameter words.
  static std::expected<ParsedRule, std::string> parseString(std::string_view line);
  // The rule line; the parameter words only for the kinds that take them.
  std::string value() const;
  bool operator==(const ParsedRule&) const = default;
};
NORVANE_RECORD(ParsedRule, ruleAction, content, ruleTarget, ruleProvider, subRule, noResolve, src)

}  // namespace norvane
