// The common part of every rule kind, the shape of the rule parser as a
// function value, and the named sub-rule lists that SUB-RULE rules refer to.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/constant/rule.h"

namespace harlix::rules::common {

using constant::RulePtr;
using constant::RuleType;

// Sub-rule lists by name, built from the configuration's "sub-rules".
using SubRules = std::map<std::string, std::vector<RulePtr>, std::less<>>;

using SubRulesPtr = std::shared_ptr<const SubRules>;

// (rule type, payload, target, parameters, sub-rule lists or none) → rule.
using ParseRuleFunc =
    std::function<Result<RulePtr>(std::string_view type, std::string_view payload, std::string_view target,
                                  const std::vector<std::string>& params, const SubRulesPtr& sub_rules)>;

// Depends on no rule provider.
class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// A rule that decides from the record alone: target, payload text and kind
// are fixed at construction; the kind's Hit says whether a record matches.
class PlainRule : public Base {
 public:
  PlainRule(constant::RuleType type, std::string payload, std::string adapter)
      : type_(type), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  const std::string& Adapter() const override { return adapter_; }
  const std::string& Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return type_; }
  Task<std::pair<bool, std::string>> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) final;
  std::optional<bool> HitNow(const constant::Metadata& metadata) const final { return Hit(metadata); }
  // Whether the record matches; must be safe for concurrent callers.
  virtual bool Hit(const constant::Metadata& metadata) const = 0;

 private:
  const constant::RuleType type_;
  const std::string payload_;
  const std::string adapter_;
};

}  // namespace harlix::rules::common
