/*
 * Builds the rule keywords, the group type names and the pickable rule types once from the
 * described enumerations, and hands out views of them. The tables are static, so the spans and
 * string views outlive the call that returned them.
 */
#include "app/enum/enums.h"

#include <algorithm>
#include <array>

namespace norvane {
namespace {

constexpr std::size_t kRuleActions = enumCount<RuleAction>();

// Keywords are kept in static storage so that views of them stay valid.
struct RuleKeywords {
  std::array<std::string, kRuleActions> words;
  RuleKeywords() {
    for (RuleAction action : enumValues<RuleAction>()) {
      std::string word(enumName(action));
      std::replace(word.begin(), word.end(), '_', '-');
      // ruleKeyword indexes by the same position, so slot and member must agree; IP_CIDR6 is
      // stored as "IP-CIDR6".
      words[enumIndex(action)] = std::move(word);
    }
  }
};

const RuleKeywords& ruleKeywords() {
  static const RuleKeywords keywords;
  return keywords;
}

}  // namespace

std::span<const std::string_view> groupTypeValueList() {
  static constexpr auto names = [] {
    std::array<std::string_view, enumCount<GroupType>()> out{};
    for (GroupType type : enumValues<GroupType>()) out[enumIndex(type)] = enumName(type);
    return out;
  }();
  return names;
}

std::string_view ruleKeyword(RuleAction value) { return ruleKeywords().words[enumIndex(value)]; }

std::optional<RuleAction> ruleActionFromKeyword(std::string_view keyword) {
  for (RuleAction action : enumValues<RuleAction>()) {
    if (ruleKeyword(action) == keyword) return action;
  }
  return std::nullopt;
}

std::span<const RuleAction> addedRuleActions() {
  static constexpr auto actions = [] {
    // 33 members less the three skipped below fill 30 slots. The 3 must match the skip list: too
    // few slots stop compilation, too many leave trailing DOMAIN entries.
    std::array<RuleAction, kRuleActions - 3> out{};
    std::size_t i = 0;
    for (RuleAction action : enumValues<RuleAction>()) {
      if (action == RuleAction::MATCH || action == RuleAction::RULE_SET || action == RuleAction::SUB_RULE) continue;
      out[i++] = action;
    }
    return out;
  }();
  return actions;
}

}  // namespace norvane
