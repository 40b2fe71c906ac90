#include "Harlix/rules/logic/logic.h"

#include <algorithm>
#include <optional>

#include "Harlix/common/errors/format.h"
#include "Harlix/rules/common/payload.h"

namespace harlix::rules::logic {
namespace {

struct Group {
  std::size_t start, end;  // positions of "(" and its ")"
  int index;               // order in which the "(" was met
};

// Most levels of parentheses in a logic rule's payload.
constexpr std::size_t kMaxNesting = 64;

// The outermost groups of the payload, inside its own enclosing pair when it
// has one, as condition texts.
Result<std::vector<std::string_view>> SplitConditions(std::string_view payload) {
  const auto open = payload.find('(');
  if (open == std::string_view::npos || payload.find(')', open) == std::string_view::npos) {
    return Fail(Error::New("payload format error", ErrorKind::kInvalid));
  }
  std::vector<Group> groups;
  std::vector<std::pair<std::size_t, int>> stack;
  int opened = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      // Each level is parsed by a nested call: a bound keeps a hostile rule
      // line from exhausting the stack.
      if (stack.size() >= kMaxNesting) {
        return Fail(Errorf("payload format error: nested deeper than %d levels", kMaxNesting));
      }
      stack.emplace_back(i, opened++);
    } else if (payload[i] == ')') {
      if (stack.empty()) return Fail(Error::New("missing '('", ErrorKind::kInvalid));
      groups.push_back({stack.back().first, i, stack.back().second});
      stack.pop_back();
    }
  }
  if (!stack.empty()) return Fail(Error::New("format error is missing )", ErrorKind::kInvalid));
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.index < b.index; });
  std::vector<Group> selected;
  for (const Group& g : groups) {
    if (g.start == 0 && g.end == payload.size() - 1) continue;
    // Groups come in order of their opening, so one inside an outermost
    // group is inside the latest one chosen.
    const bool inside = !selected.empty() && g.start > selected.back().start && g.end < selected.back().end;
    if (!inside) selected.push_back(g);
  }
  std::vector<std::string_view> out;
  for (const Group& g : selected) out.push_back(payload.substr(g.start + 1, g.end - g.start - 1));
  return out;
}

Result<std::vector<RulePtr>> ParseConditions(std::string_view payload, const ParseRuleFunc& parse) {
  auto texts = SplitConditions(payload);
  if (!texts) return Fail(texts.error());
  std::vector<RulePtr> rules;
  for (std::string_view text : *texts) {
    const common::RulePayload line = common::ParseRulePayload(text, false);
    if (line.rule_type.empty()) return Fail(Errorf("[%s] format is error", std::string(text)));
    if (line.rule_type == "MATCH" || line.rule_type == "SUB-RULE") {
      return Fail(Errorf("unsupported rule type [%s] on logic rule", line.rule_type));
    }
    auto rule = parse(line.rule_type, line.payload, "", line.params, nullptr);
    if (!rule) return Fail(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::string Condition(const RulePtr& r) { return "(" + r->RuleType().String() + "," + r->Payload() + ")"; }

std::string Joined(const std::vector<RulePtr>& rules, const char* op) {
  std::string out = "(";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i) out += op;
    out += Condition(rules[i]);
  }
  return out + ")";
}

class Logic final : public constant::Rule {
 public:
  Logic(constant::RuleType type, std::string payload, std::string_view adapter, std::vector<RulePtr> rules,
        SubRulesPtr sub_rules)
      : type_(type), adapter_(adapter), rules_(std::move(rules)), sub_rules_(std::move(sub_rules)) {
    // The conditions never change, so the normalised payload is final now.
    switch (type.value) {
      case constant::RuleType::kAND:
        payload_ = Joined(rules_, " && ");
        break;
      case constant::RuleType::kOR:
        payload_ = Joined(rules_, " || ");
        break;
      case constant::RuleType::kNOT:
        payload_ = "(!" + Condition(rules_[0]) + ")";
        break;
      default:
        payload_ = std::move(payload);
    }
  }
  const std::string& Adapter() const override { return adapter_; }
  const std::string& Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return type_; }
  std::vector<std::string> ProviderNames() const override {
    std::vector<std::string> names;
    for (const RulePtr& r : rules_) {
      auto more = r->ProviderNames();
      names.insert(names.end(), more.begin(), more.end());
    }
    return names;
  }

  Task<std::pair<bool, std::string>> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override {
    using Answer = std::pair<bool, std::string>;
    switch (type_.value) {
      case constant::RuleType::kAND:
        for (const RulePtr& r : rules_) {
          if (!(co_await r->Match(m, helper)).first) co_return Answer{false, adapter_};
        }
        co_return Answer{true, adapter_};
      case constant::RuleType::kOR:
        for (const RulePtr& r : rules_) {
          if ((co_await r->Match(m, helper)).first) co_return Answer{true, adapter_};
        }
        co_return Answer{false, adapter_};
      case constant::RuleType::kNOT:
        co_return Answer{!(co_await rules_[0]->Match(m, helper)).first, adapter_};
      default:
        if (!(co_await rules_[0]->Match(m, helper)).first) co_return Answer{false, adapter_};
        co_return co_await SearchSubRules(m, helper, adapter_, sub_rules_);
    }
  }

  // At once when each condition that Match would test, in Match's order and
  // up to where Match stops, answers at once. A SUB-RULE answers with a rule
  // of its list and its target, so it is always awaited.
  std::optional<bool> HitNow(const constant::Metadata& m) const override {
    switch (type_.value) {
      case constant::RuleType::kAND:
      case constant::RuleType::kOR: {
        // AND stops at the first miss, OR at the first hit.
        const bool stop_at = type_ == constant::RuleType::kOR;
        for (const RulePtr& r : rules_) {
          const std::optional<bool> hit = r->HitNow(m);
          if (!hit) return std::nullopt;
          if (*hit == stop_at) return stop_at;
        }
        return !stop_at;
      }
      case constant::RuleType::kNOT: {
        const std::optional<bool> hit = rules_[0]->HitNow(m);
        if (!hit) return std::nullopt;
        return !*hit;
      }
      default:
        return std::nullopt;
    }
  }

 private:
  // The first rule of the named list that hits decides, with the target its
  // Match gave. A SUB-RULE in the list whose condition hits searches the list
  // its target names in the same map, and decides only when that search hits.
  static Task<std::pair<bool, std::string>> SearchSubRules(constant::Metadata& m,
                                                           const constant::RuleMatchHelper& helper,
                                                           const std::string& name, const SubRulesPtr& sets) {
    if (sets) {
      if (auto it = sets->find(name); it != sets->end()) {
        for (const RulePtr& r : it->second) {
          const auto* nested = dynamic_cast<const Logic*>(r.get());
          if (nested != nullptr && nested->type_ == constant::RuleType::kSubRules) {
            if (!(co_await nested->rules_[0]->Match(m, helper)).first) continue;
            auto answer = co_await SearchSubRules(m, helper, nested->adapter_, sets);
            if (answer.first) co_return answer;
            continue;
          }
          auto answer = co_await r->Match(m, helper);
          if (answer.first) co_return answer;
        }
      }
    }
    co_return std::pair<bool, std::string>{false, ""};
  }

  const constant::RuleType type_;
  std::string payload_;
  const std::string adapter_;
  const std::vector<RulePtr> rules_;
  const SubRulesPtr sub_rules_;
};

Result<RulePtr> Build(constant::RuleType type, std::string_view payload, std::string_view adapter,
                      const ParseRuleFunc& parse) {
  auto rules = ParseConditions(payload, parse);
  if (!rules) return Fail(rules.error());
  return std::make_shared<Logic>(type, std::string(payload), adapter, std::move(*rules), nullptr);
}

}  // namespace

Result<RulePtr> NewAND(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
  return Build(constant::RuleType::kAND, payload, adapter, parse);
}

Result<RulePtr> NewOR(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
  return Build(constant::RuleType::kOR, payload, adapter, parse);
}

Result<RulePtr> NewNOT(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
  auto rules = ParseConditions(payload, parse);
  if (!rules) return Fail(rules.error());
  if (rules->size() != 1) return Fail(Error::New("not rule must contain one rule", ErrorKind::kInvalid));
  return std::make_shared<Logic>(constant::RuleType::kNOT, std::string(payload), adapter, std::move(*rules), nullptr);
}

Result<RulePtr> NewSubRule(std::string_view payload, std::string_view adapter, SubRulesPtr sub_rules,
                           const ParseRuleFunc& parse) {
  auto rules = ParseConditions("(" + std::string(payload) + ")", parse);
  if (!rules) return Fail(rules.error());
  if (rules->size() != 1) return Fail(Error::New("Sub-Rule rule must contain one rule", ErrorKind::kInvalid));
  return std::make_shared<Logic>(constant::RuleType::kSubRules, std::string(payload), adapter, std::move(*rules),
                                 std::move(sub_rules));
}

}  // namespace harlix::rules::logic
