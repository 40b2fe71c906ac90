/*
 * Converts the provider enumerations to display names and reads rule behaviors and formats from
 * configuration text. Tables ordered by enum value drive both directions, and unrecognized text
 * becomes an error of kind kInvalid.
 */
#include "Harlix/constant/provider/provider_type.h"

#include <array>

#include "Harlix/common/errors/format.h"
#include "Harlix/constant/enum_text.h"

namespace harlix::constant::provider {
namespace {
// Positions in these tables are the enum values, so a new value needs its entry at the matching
// index.
constexpr std::array<std::string_view, 2> kProviderTypeNames = {"Proxy", "Rule"};
constexpr std::array<std::string_view, 4> kVehicleTypeNames = {"File", "HTTP", "Compatible", "Inline"};
constexpr std::array<std::string_view, 3> kBehaviorNames = {"Domain", "IPCIDR", "Classical"};
constexpr std::array<std::string_view, 3> kBehaviorTexts = {"domain", "ipcidr", "classical"};
constexpr std::array<std::string_view, 3> kFormatNames = {"YamlRule", "TextRule", "VrsRule"};
constexpr std::array<std::string_view, 3> kFormatTexts = {"yaml", "text", "vrs"};
}  // namespace

std::string ProviderType::String() const { return EnumName(kProviderTypeNames, value, "Unknown"); }

std::string VehicleType::String() const { return EnumName(kVehicleTypeNames, value, "Unknown"); }

std::string RuleBehavior::String() const { return EnumName(kBehaviorNames, value, "Unknown"); }

std::uint8_t RuleBehavior::Byte() const {
  // The range is tested before narrowing; otherwise a value of 256 would wrap to 0 and pass for
  // kDomain.
  return value >= 0 && value < static_cast<int>(kBehaviorNames.size()) ? static_cast<std::uint8_t>(value) : 255;
}

Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (auto v = EnumValue(kBehaviorTexts, text, false)) return RuleBehavior(*v);
  return Fail(ErrorfKind(ErrorKind::kInvalid, "unsupported behavior type: %s", text));
}

std::string RuleFormat::String() const { return EnumName(kFormatNames, value, "Unknown"); }

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  // Empty text is not in the table, so the YAML default has to be handled before the lookup.
  if (text.empty()) return RuleFormat::kYamlRule;
  if (auto v = EnumValue(kFormatTexts, text, false)) return RuleFormat(*v);
  return Fail(ErrorfKind(ErrorKind::kInvalid, "unsupported format type: %s", text));
}

}  // namespace harlix::constant::provider
