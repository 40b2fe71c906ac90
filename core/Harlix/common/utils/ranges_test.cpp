/*
 * Tests turning range text into lists of inclusive ranges, then querying, walking and merging
 * those lists. Parsing cases go through 8-bit and 16-bit types, so the upper bound in an error
 * follows the type asked for. Merging uses 64-bit values, where the largest one leaves no room for
 * a step past the end.
 */
#include "Harlix/common/utils/ranges.h"

#include <gtest/gtest.h>

namespace harlix::common::utils {
namespace {

TEST(RangesTest, ParseText) {
  struct Case {
    std::string text;
    std::string want;  // String() of the result, or the error text
    bool ok;
  } cases[] = {
      {"80, 443/8000-8080", "80/443/8000-8080", true},
      {"[1000-2000]", "1000-2000", true},
      {"1000 - 2000", "1000-2000", true},
      {"2000-1000", "1000-2000", true},
      {"1,,2", "1/2", true},
      {"  ", "*", true},
      {"*", "*", true},
      {"65535", "65535", true},
      {"1-2-3", "intRanges error", false},
      {"abc", "intRanges error", false},
      {"5-", "intRanges error", false},
      {"-5", "intRanges error", false},
      {"-1", "intRanges error", false},
      {"70000", "intRanges error, 70000 is larger than 65535", false},
      {"1-65536", "intRanges error, 65536 is larger than 65535", false},
      {"18446744073709551616", "intRanges error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = NewUnsignedRanges<std::uint16_t>(c.text);
    // Stops the test on a mismatch, because the next line reads either the value or the error and
    // only one of them exists.
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? r->String() : r.error().Text(), c.want);
    if (!c.ok) {
      // A message with added detail, such as "70000 is larger than 65535", must still match the
      // base error.
      EXPECT_TRUE(r.error().Is(ErrIntRanges()));
    }
  }
  auto dscp = NewUnsignedRanges<std::uint8_t>("46,256");
  ASSERT_FALSE(dscp.has_value());
  EXPECT_EQ(dscp.error().Text(), "intRanges error, 256 is larger than 255");
}

TEST(RangesTest, ItemLimit) {
  std::string text;
  // Builds "1,2,...,28", exactly the most items accepted; adding ",29" below goes one over.
  for (int i = 1; i <= 28; ++i) text += (i > 1 ? "," : "") + std::to_string(i);
  auto ok = NewUnsignedRanges<std::uint16_t>(text);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 28u);
  auto bad = NewUnsignedRanges<std::uint16_t>(text + ",29");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "intRanges error, too many ranges to use, maximum support 28 ranges");
  EXPECT_TRUE(bad.error().Is(ErrIntRanges()));
  // Empty items count towards the limit; the list form has no limit.
  EXPECT_FALSE(NewUnsignedRanges<std::uint16_t>(std::string(28, ',')).has_value());
  // Forty equal items stay forty ranges, so duplicates are neither dropped nor joined when read.
  std::vector<std::string> many(40, "7");
  EXPECT_EQ(NewUnsignedRangesFromList<std::uint16_t>(many)->size(), 40u);
}

TEST(RangesTest, CheckAndRange) {
  IntRanges<std::uint16_t> all;
  EXPECT_EQ(all.String(), "*");
  EXPECT_TRUE(all.Check(0));
  EXPECT_TRUE(all.Check(65535));

  auto r = *NewUnsignedRangesFromList<std::uint16_t>({"80", "", "8000-8002"});
  EXPECT_TRUE(r.Check(80));
  EXPECT_TRUE(r.Check(8002));
  EXPECT_FALSE(r.Check(81));
  std::vector<std::uint16_t> seen;
  r.Range([&](std::uint16_t v) {
    seen.push_back(v);
    // 8001 is recorded before false is returned, so it appears in the result while 8002 does not.
    return v != 8001;
  });
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{80, 8000, 8001}));

  // The range ends at the type's maximum, where stepping past 65535 would wrap to 0 and a plain "v
  // <= end" loop would not finish.
  IntRanges<std::uint16_t> top{{65534, 65535}};
  seen.clear();
  top.Range([&](std::uint16_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{65534, 65535}));
}

TEST(RangesTest, Merge) {
  using R = Range<std::uint64_t>;
  // One more than this wraps to 0, so a range ending here catches an adjacency test that computes
  // end + 1.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    IntRanges<std::uint64_t> in, want;
  } cases[] = {
      {{R{5, 7}, R{1, 3}, R{4, 4}, R{10, 12}}, {R{1, 7}, R{10, 12}}},
      {{R{0, kMax}, R{3, 4}}, {R{0, kMax}}},
      {{R{3, 4}, R{kMax - 1, kMax}, R{kMax, kMax}}, {R{3, 4}, R{kMax - 1, kMax}}},
      {{}, {}},
      {{R{1, 10}, R{2, 3}}, {R{1, 10}}},
  };
  // The loop variable is not const because Merge can only be called on an rvalue and may consume
  // the input. In the first case 1-3, 4-4 and 5-7 touch and become 1-7, while 10-12 stays apart
  // because 8 and 9 are missing.
  for (auto& c : cases) {
    EXPECT_EQ(std::move(c.in).Merge(), c.want);
  }
}

}  // namespace
}  // namespace harlix::common::utils
