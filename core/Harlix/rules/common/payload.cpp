/*
 * Cuts a rule line at every comma, then decides from the rule type which items form the payload,
 * the target and the parameters. Types whose payload may hold commas get their items joined again.
 */
#include "Harlix/rules/common/payload.h"

#include <algorithm>
#include <array>

namespace harlix::rules::common {
namespace {

std::string_view TrimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Joins the half-open range [from, to); an equal from and to give an empty string. Spaces beside
// commas were trimmed earlier and do not come back.
std::string Join(const std::vector<std::string>& items, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += items[i];
  }
  return out;
}

// Types whose payload may itself contain commas.
bool PayloadHasCommas(std::string_view type) {
  // The names are upper case, so the type must be converted before the lookup.
  static constexpr std::array<std::string_view, 7> kTypes = {
      "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool need_target) {
  std::vector<std::string> items;
  for (std::size_t start = 0;;) {
    const std::size_t comma = line.find(',', start);
    items.emplace_back(TrimSpace(line.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  RulePayload r;
  // The loop stores an item before it can stop, so items[0] exists even for an empty line.
  r.rule_type = items[0];
  std::transform(r.rule_type.begin(), r.rule_type.end(), r.rule_type.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  if (items.size() < 2) return r;
  // The item after MATCH is its target whatever need_target says, and later items are dropped.
  if (r.rule_type == "MATCH") {
    r.target = items[1];
    return r;
  }
  if (PayloadHasCommas(r.rule_type)) {
    if (need_target) {
      // With only two items the range is empty: "DOMAIN-REGEX,abc" gives no payload and the target
      // "abc".
      r.payload = Join(items, 1, items.size() - 1);
      r.target = items.back();
    } else {
      r.payload = Join(items, 1, items.size());
    }
    return r;
  }
  r.payload = items[1];
  std::size_t params_from = 2;
  if (need_target && items.size() > 2) {
    r.target = items[2];
    params_from = 3;
  }
  if (params_from < items.size()) r.params.assign(items.begin() + params_from, items.end());
  return r;
}

}  // namespace harlix::rules::common
