// The rule contracts: a routing rule, a rule holding sub-rules, and the
// domain and IP matchers that rule sets, geo data and filters implement.
// Implementations: the rules package and the rule providers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/constant/metadata.h"
#include "Harlix/constant/rule_type.h"

namespace harlix::constant {

// Work a rule may ask for while matching. Either may be absent. The tunnel's
// actions run at most once per connection and only where the record lacks
// the result: the destination IP for a record with a host and no IP, the
// owning process for a connection that is not an inner one.
struct RuleMatchHelper {
  // Resolves the destination host now and stores the IP in the record.
  std::function<Task<void>()> ResolveIP;
  // Looks the owning process up now and stores it in the record.
  std::function<Task<void>()> FindProcess;
};

class Rule {
 public:
  virtual ~Rule() = default;
  // The target the rule names.
  virtual const std::string& Adapter() const = 0;
  // Whether the record matches, and the target: Adapter() for a plain rule,
  // the inner rule's target for logic and sub-rule rules. May await the
  // helper's actions; the record is the connection's own.
  virtual Task<std::pair<bool, std::string>> Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // Match's answer when the rule can give it at once, without awaiting
  // anything, and its target is Adapter(); none otherwise (a rule that may
  // resolve the host or look the process up first, or whose target is an
  // inner rule's). Lets the tunnel's rule walk skip a coroutine per rule.
  virtual std::optional<bool> HitNow(const Metadata&) const { return std::nullopt; }
  // What an address-prefix rule (IP-CIDR and its kinds) tests: the prefix,
  // whether it reads the source address, and whether it has the host
  // resolved first; none for other rules. Lets the tunnel index runs of them.
  struct PrefixTest {
    netip::Prefix prefix;
    bool source = false;
    bool resolves = false;
  };
  virtual std::optional<PrefixTest> AddressPrefix() const { return std::nullopt; }
  // The rule's argument as written.
  virtual const std::string& Payload() const = 0;
  // The rule providers the rule uses.
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// A rule that holds sub-rules.
class RuleGroup : public Rule {
 public:
  // The number of sub-rules.
  virtual int GetRecodeSize() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  // Safe for concurrent callers.
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  // Safe for concurrent callers.
  virtual bool MatchIp(const netip::Addr& ip) const = 0;
};

}  // namespace harlix::constant
