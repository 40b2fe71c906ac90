#include "Harlix/tunnel/rule_index.h"

#include <algorithm>

namespace harlix::tunnel {
namespace {

bool Indexed(const constant::RulePtr& rule) {
  const auto type = rule->RuleType();
  return type == constant::RuleType::kDomain || type == constant::RuleType::kDomainSuffix;
}

std::size_t Find(const RuleIndex::Run::Table& table, std::string_view key) {
  const auto it = table.find(key);
  return it == table.end() ? static_cast<std::size_t>(-1) : it->second;
}

}  // namespace

RuleIndex::RuleIndex(const std::vector<constant::RulePtr>& rules) : starts_(rules.size(), -1) {
  for (std::size_t i = 0; i < rules.size();) {
    std::size_t end = i;
    while (end < rules.size() && Indexed(rules[end])) ++end;
    if (end - i < kMinRun) {
      i = std::max(end, i + 1);
      continue;
    }
    Run run;
    run.begin = i;
    run.end = end;
    for (std::size_t at = i; at < end; ++at) {
      // emplace keeps the first position of a payload given twice.
      auto& table = rules[at]->RuleType() == constant::RuleType::kDomain ? run.exact : run.suffixes;
      table.emplace(rules[at]->Payload(), static_cast<std::uint32_t>(at));
    }
    starts_[i] = static_cast<int>(runs_.size());
    runs_.push_back(std::move(run));
    i = end;
  }
}

std::size_t RuleIndex::First(const Run& run, std::string_view host) {
  // A suffix rule hits the host itself and every tail that follows a dot
  // (the empty tail after a final dot included): look each of them up.
  std::size_t best = std::min(Find(run.exact, host), Find(run.suffixes, host));
  for (std::size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    best = std::min(best, Find(run.suffixes, host.substr(dot + 1)));
  }
  return std::min(best, run.end);
}

}  // namespace harlix::tunnel
