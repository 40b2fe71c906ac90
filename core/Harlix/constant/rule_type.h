// The kind of a routing rule, as the rule list and the control plane name it.
#pragma once

#include <string>

#include "Harlix/constant/enum_text.h"

namespace harlix::constant {

struct RuleType : IntEnum<RuleType> {
  enum Value : int {
    kDomain = 0,
    kDomainSuffix,
    kDomainKeyword,
    kDomainRegex,
    kDomainWildcard,
    kGeoSite,
    kGeoIP,
    kSrcGeoIP,
    kIPASN,
    kSrcIPASN,
    kIPCIDR,
    kSrcIPCIDR,
    kIPSuffix,
    kSrcIPSuffix,
    kSrcPort,
    kDstPort,
    kInPort,
    kDSCP,
    kInUser,
    kInName,
    kInType,
    kProcessName,
    kProcessPath,
    kProcessNameRegex,
    kProcessPathRegex,
    kRuleSet,
    kNetwork,
    kUid,
    kSubRules,
    kMATCH,
    kAND,
    kOR,
    kNOT,
  };
  using IntEnum::IntEnum;
  constexpr RuleType(Value v = kDomain) : IntEnum<RuleType>(v) {}
  // "Domain", "DomainSuffix", ... "NOT"; others "Unknown".
  std::string String() const;
};

}  // namespace harlix::constant
