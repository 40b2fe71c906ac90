/*
 * Takes routing rule lines apart and puts them together again, and edits the ordered list of
 * rules. Parsing splits a line at its commas, sets the parameter words aside and reads what is
 * left by position: kind first, target or sub-rule last, everything between as one payload.
 * Writing uses a fixed field order, so a line can come back with its parameters reordered or
 * dropped.
 */
#include "app/models/rule.h"

#include <algorithm>

#include "app/models/record_json.h"

namespace norvane {
namespace {

// Neither field falls back to a default: a missing key, null or a number in place of text makes
// the read throw FormatError.
constexpr auto kRuleForm = jsonForm<Rule>(KeyCase::camel, field(&Rule::id).required(), field(&Rule::value).required());

constexpr std::string_view kSrc = "src";
constexpr std::string_view kNoResolve = "no-resolve";

// Empty fields are kept, so there is one part more than separators: "" gives one empty part,
// "a,,b" gives three.
std::vector<std::string> splitAll(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Joins the half-open range from first to last; an empty range gives "".
std::string join(const std::vector<std::string>& parts, std::size_t first, std::size_t last) {
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += ',';
    out += parts[i];
  }
  return out;
}

}  // namespace

Rule Rule::fromValue(std::string line) { return Rule{newUuidV4(), std::move(line)}; }

Rule Rule::fromJson(const Json& json) { return kRuleForm.read(json); }

Json Rule::toJson() const { return kRuleForm.write(*this); }

std::vector<Rule> updateWith(const std::vector<Rule>& rules, const Rule& rule) {
  std::vector<Rule> out = rules;
  auto it = std::find_if(out.begin(), out.end(), [&](const Rule& r) { return r.id == rule.id; });
  if (it != out.end()) {
    *it = rule;
  } else {
    out.insert(out.begin(), rule);
  }
  return out;
}

bool moveRule(std::vector<Rule>& rules, int from, int to) {
  const int size = static_cast<int>(rules.size());
  if (from < 0 || from >= size || to < 0 || to > size) return false;
  // Copied out first, because the erase shifts later elements into this slot.
  const Rule moved = rules[from];
  rules.erase(rules.begin() + from);
  // After the erase, a target behind the old place sits one lower: moving 0 to 3 in A,B,C inserts
  // at 2 and gives B,C,A.
  rules.insert(rules.begin() + (from < to ? to - 1 : to), moved);
  return true;
}

std::expected<ParsedRule, std::string> ParsedRule::parseString(std::string_view line) {
  const std::vector<std::string> parts = splitAll(line, ',');
  // Only whole fields equal to a parameter word are parameters; a field that
  // merely contains the letters (a domain with "src" in it) stays content.
  std::vector<std::string> main;
  ParsedRule parsed;
  for (const std::string& part : parts) {
    if (part == kSrc) {
      parsed.src = true;
    } else if (part == kNoResolve) {
      parsed.noResolve = true;
    } else {
      main.push_back(part);
    }
  }
  if (main.size() < 2) return std::unexpected("invalid rule line: " + std::string(line));

  parsed.ruleAction = ruleActionFromKeyword(main.front()).value_or(RuleAction::DOMAIN);
  // Logical kinds carry commas inside their payload, so the middle fields are joined again.
  // "MATCH,Proxy" has none, which leaves empty content, not null.
  std::string middle = join(main, 1, main.size() - 1);
  if (parsed.ruleAction == RuleAction::SUB_RULE) {
    parsed.subRule = main.back();
  } else {
    parsed.ruleTarget = main.back();
  }
  if (parsed.ruleAction == RuleAction::RULE_SET) {
    parsed.ruleProvider = std::move(middle);
  } else {
    parsed.content = std::move(middle);
  }
  return parsed;
}

std::string ParsedRule::value() const {
  std::string line(ruleKeyword(ruleAction));
  if (ruleAction == RuleAction::MATCH) {
    if (ruleTarget) line += "," + *ruleTarget;
    return line;
  }
  // A field that the kind needs but the record lacks is left out.
  const auto& payload = ruleAction == RuleAction::RULE_SET ? ruleProvider : content;
  const auto& last = ruleAction == RuleAction::SUB_RULE ? subRule : ruleTarget;
  if (payload) line += "," + *payload;
  if (last) line += "," + *last;
  if (hasParams(ruleAction)) {
    if (src) line += ",src";
    if (noResolve) line += ",no-resolve";
  }
  return line;
}

}  // namespace norvane
