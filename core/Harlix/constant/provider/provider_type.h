// Enumerations of proxy and rule providers: what a provider holds, where its
// content comes from, how a rule set is read and how it is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/constant/enum_text.h"

namespace harlix::constant::provider {

struct ProviderType : IntEnum<ProviderType> {
  enum Value : int { kProxy = 0, kRule = 1 };
  using IntEnum::IntEnum;
  constexpr ProviderType(Value v = kProxy) : IntEnum<ProviderType>(v) {}
  // "Proxy", "Rule"; others "Unknown".
  std::string String() const;
};

struct VehicleType : IntEnum<VehicleType> {
  enum Value : int { kFile = 0, kHTTP = 1, kCompatible = 2, kInline = 3 };
  using IntEnum::IntEnum;
  constexpr VehicleType(Value v = kFile) : IntEnum<VehicleType>(v) {}
  // "File", "HTTP", "Compatible", "Inline"; others "Unknown".
  std::string String() const;
};

struct RuleBehavior : IntEnum<RuleBehavior> {
  enum Value : int { kDomain = 0, kIPCIDR = 1, kClassical = 2 };
  using IntEnum::IntEnum;
  constexpr RuleBehavior(Value v = kDomain) : IntEnum<RuleBehavior>(v) {}
  // "Domain", "IPCIDR", "Classical"; others "Unknown".
  std::string String() const;
  // The value as one byte of the binary rule-set format; 255 for unknown values.
  std::uint8_t Byte() const;
};
// Reads "domain", "ipcidr" or "classical" exactly; else
// "unsupported behavior type: <text>".
Result<RuleBehavior> ParseBehavior(std::string_view text);

struct RuleFormat : IntEnum<RuleFormat> {
  enum Value : int { kYamlRule = 0, kTextRule = 1, kVrsRule = 2 };
  using IntEnum::IntEnum;
  constexpr RuleFormat(Value v = kYamlRule) : IntEnum<RuleFormat>(v) {}
  // "YamlRule", "TextRule", "VrsRule"; others "Unknown".
  std::string String() const;
};
// Reads "" or "yaml", "text", "vrs" exactly; else "unsupported format type: <text>".
Result<RuleFormat> ParseRuleFormat(std::string_view text);

}  // namespace harlix::constant::provider
