// Rule kinds over the source or destination address: prefixes (IP-CIDR) and
// address suffixes (IP-SUFFIX). Without "src" or "no-resolve" they ask the
// tunnel to resolve the host before they read the destination address.
#pragma once

#include <string_view>

#include "Harlix/rules/common/base.h"

namespace harlix::rules::common {

// The address-side flags of a rule line: "src" reads the source address and
// never resolves; "no-resolve" never resolves.
struct AddressOptions {
  bool source = false;
  bool no_resolve = false;
};

// IP-CIDR, IP-CIDR6, SRC-IP-CIDR: "payloadRule error" when the payload is not
// a prefix.
Result<RulePtr> NewIPCIDR(std::string_view prefix, std::string_view adapter, AddressOptions options);
// IP-SUFFIX, SRC-IP-SUFFIX: the last bits of the address ("0.0.0.5/8" hits
// every address ending in 5).
Result<RulePtr> NewIPSuffix(std::string_view payload, std::string_view adapter, AddressOptions options);

// The address a rule with these options reads, after the resolution step.
Task<netip::Addr> RuleAddress(constant::Metadata& m, const constant::RuleMatchHelper& helper, AddressOptions options);

}  // namespace harlix::rules::common
