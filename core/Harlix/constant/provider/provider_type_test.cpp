/*
 * Pins the text and byte forms of the provider enums and the two parsers that read rule-set
 * behaviors and formats from text. Both tests are table driven and feed one input to several
 * functions, so a row lists what each must give.
 */
#include "Harlix/constant/provider/provider_type.h"

#include <gtest/gtest.h>

namespace harlix::constant::provider {
namespace {

TEST(ProviderTypeTest, TextForms) {
  struct Case {
    int v;
    std::string provider, vehicle, behavior, format;
    // Byte gives 255 for any value without a behavior, so row 3 expects 255 even though 3 is a
    // valid vehicle, "Inline".
    int byte;
  } cases[] = {
      {0, "Proxy", "File", "Domain", "YamlRule", 0},           {1, "Rule", "HTTP", "IPCIDR", "TextRule", 1},
      {2, "Unknown", "Compatible", "Classical", "VrsRule", 2}, {3, "Unknown", "Inline", "Unknown", "Unknown", 255},
      {4, "Unknown", "Unknown", "Unknown", "Unknown", 255},    {-1, "Unknown", "Unknown", "Unknown", "Unknown", 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProviderType(c.v).String(), c.provider);
    EXPECT_EQ(VehicleType(c.v).String(), c.vehicle);
    EXPECT_EQ(RuleBehavior(c.v).String(), c.behavior);
    EXPECT_EQ(RuleBehavior(c.v).Byte(), c.byte);
    EXPECT_EQ(RuleFormat(c.v).String(), c.format);
  }
}

// Matching is case-sensitive, so "Domain" and "YAML" are errors, while empty text fails as a
// behavior but reads as format 0.
TEST(ProviderTypeTest, Parsing) {
  struct Case {
    std::string text;
    int behavior;  // -1: error
    int format;    // -1: error
  } cases[] = {
      {"domain", 0, -1}, {"ipcidr", 1, -1}, {"classical", 2, -1}, {"Domain", -1, -1}, {"", -1, 0},
      {"yaml", -1, 0},   {"text", -1, 1},   {"vrs", -1, 2},       {"YAML", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = ParseBehavior(c.text);
    if (c.behavior < 0) {
      EXPECT_EQ(b.error().Text(), "unsupported behavior type: " + c.text);
    } else {
      EXPECT_EQ(b->value, c.behavior);
    }
    auto f = ParseRuleFormat(c.text);
    if (c.format < 0) {
      EXPECT_EQ(f.error().Text(), "unsupported format type: " + c.text);
    } else {
      EXPECT_EQ(f->value, c.format);
    }
  }
}

}  // namespace
}  // namespace harlix::constant::provider
