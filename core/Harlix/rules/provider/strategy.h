// The matching structures behind a rule provider, one per behaviour: a
// compact domain set, an address-range set, or a list of classical rules.
// A strategy is filled once (Reset, Insert..., FinishInsert, or FromVrs) by
// the task that loads the content and never changes after it is published;
// Match may then run from any number of tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/cidr/ipcidr_set.h"
#include "Harlix/constant/provider/provider_type.h"
#include "Harlix/constant/rule.h"
#include "Harlix/rules/common/base.h"

namespace harlix::rules::provider {

using constant::provider::RuleBehavior;

class VrsReader;

class Strategy {
 public:
  virtual ~Strategy() = default;
  virtual RuleBehavior Behavior() const = 0;
  // Entries accepted (duplicates counted), or the count a binary file gave.
  virtual int Count() const = 0;
  virtual void Reset() = 0;
  // Adds one entry; a bad entry is logged as a warning and skipped.
  virtual void Insert(std::string_view entry) = 0;
  virtual void FinishInsert() = 0;
  virtual Task<bool> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const = 0;
  // Match without awaiting anything, for the DNS and TUN settings that ask
  // with a bare host or address: classical sets answer from their rules
  // that decide from the record alone.
  virtual bool MatchNow(const constant::Metadata& metadata) const = 0;
  // Match's answer when it needs nothing awaited, for a RULE-SET rule that
  // reads the source side (`source`) or leaves resolution out
  // (`no_resolve`); none when the host would be resolved first or a
  // classical rule would await.
  virtual std::optional<bool> HitNow(const constant::Metadata& metadata, bool source, bool no_resolve) const = 0;
  // Whether FromVrs can fill this strategy.
  virtual bool VrsCapable() const { return false; }
  // Reads the body of the binary form; `count` is the header's entry count.
  virtual Error FromVrs(VrsReader& reader, std::int64_t count);
};
using StrategyPtr = std::shared_ptr<Strategy>;
using ConstStrategyPtr = std::shared_ptr<const Strategy>;

// A new empty strategy of the behaviour; `parse` builds classical rules.
StrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse);

// Route address sets: the merged ranges of an ipcidr strategy, else none.
std::vector<component::cidr::IpRange> ToIpCidr(const Strategy& strategy);

}  // namespace harlix::rules::provider
