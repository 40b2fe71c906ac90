// Rule providers: named rule sets kept outside the rule list, read from a
// file (watched for edits) or downloaded over HTTP (refreshed on an
// interval) through the resource fetcher, or written inline in the
// configuration.
// A provider's strategy is replaced whole when new content has been parsed,
// so a running match keeps the strategy it started with.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/structure/structure.h"
#include "Harlix/constant/provider/interface.h"
#include "Harlix/rules/common/base.h"
#include "Harlix/rules/provider/strategy.h"

namespace harlix::component::resource {
class Fetcher;
}

namespace harlix::rules::provider {

using constant::provider::RuleFormat;
using constant::provider::RuleProviderPtr;
using VehiclePtr = std::shared_ptr<constant::provider::Vehicle>;

// One entry of the "rule-providers" section.
struct RuleProviderOption {
  std::string type;
  std::string behavior;
  std::string path;
  std::string url;
  std::string proxy;
  std::string format;
  int interval = 0;  // seconds
  std::int64_t size_limit = 0;
  std::vector<std::string> payload;
};
HARLIX_STRUCTURE(RuleProviderOption, HARLIX_FIELD(type, R"(provider:"type")"),
                 HARLIX_FIELD(behavior, R"(provider:"behavior")"), HARLIX_FIELD(path, R"(provider:"path,omitempty")"),
                 HARLIX_FIELD(url, R"(provider:"url,omitempty")"), HARLIX_FIELD(proxy, R"(provider:"proxy,omitempty")"),
                 HARLIX_FIELD(format, R"(provider:"format,omitempty")"),
                 HARLIX_FIELD(interval, R"(provider:"interval,omitempty")"),
                 HARLIX_FIELD(size_limit, R"(provider:"size-limit,omitempty")"),
                 HARLIX_FIELD(payload, R"(provider:"payload,omitempty")"))

// A rule provider with the operations the control plane reads besides the
// shared contract.
class RuleProviderBase : public constant::provider::RuleProvider {
 public:
  // The provider's JSON object, keys in the control plane's order.
  virtual std::string MarshalJSON() const = 0;
  // The current strategy, or none.
  virtual ConstStrategyPtr CurrentStrategy() const = 0;
  // The fetcher of a file or HTTP rule set (for side-loaded content and
  // its update time); null for an inline provider.
  virtual std::shared_ptr<component::resource::Fetcher> ContentFetcher() const { return nullptr; }
};

// Parses one "rule-providers" entry. Errors: the decoder's; "unsupported
// behavior type: %s"; "unsupported format type: %s"; the not-safe-path
// error; "unsupported vehicle type: %s". An http provider without `path`
// keeps its download at <home>/rules/<MD5 of url in hex>.
Result<RuleProviderPtr> ParseRuleProvider(std::string_view name, const structure::Map& mapping,
                                          common::ParseRuleFunc parse);

// A provider whose content comes from `vehicle`; `payload` serves until the
// first load.
RuleProviderPtr NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                   std::chrono::seconds interval, VehiclePtr vehicle, common::ParseRuleFunc parse,
                                   const std::vector<std::string>& payload);

// A provider complete at construction.
RuleProviderPtr NewInlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                                  common::ParseRuleFunc parse);

}  // namespace harlix::rules::provider
