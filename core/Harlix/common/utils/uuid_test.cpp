/*
 * Tests the UUID code against fixed name-based results, malformed texts and random output. The
 * mapping cases cover both routes: texts that are hashed, and accepted spellings of one UUID that
 * must all print in the same lower-case dashed form. Random UUIDs are checked for their fixed bits
 * and for repeats, since their values cannot be predicted.
 */
#include "Harlix/common/utils/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace harlix::common::utils {
namespace {

TEST(UUIDTest, MapMatchesNameBasedVectors) {
  // Expected values from Python: uuid.uuid5(uuid.UUID(int=0), text).
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"text", "3430e2aa-a41e-526f-8045-f90e630b80c6"},
      {"", "e129f27c-5103-5c5c-844b-cdf0a15e160d"},
      {"example.org", "9ba32e4a-16aa-53e8-ac9c-1333c7b51db0"},
      {"b831381d-6324-4d53-ad4f-8cda48b30811x", "4ab45334-3fd8-5cd5-b476-53e5e039f105"},
      {"日本", "002b3cc8-45b4-5e1a-b714-fc96355b1fca"},
      {std::string(100, 'a'), "a65571e5-5186-5798-93d2-ec70ffa0d482"},
      // Texts that are UUIDs map to themselves.
      {"B831381D-6324-4D53-AD4F-8CDA48B30811", "b831381d-6324-4d53-ad4f-8cda48b30811"},
      {"b831381d63244d53ad4f8cda48b30811", "b831381d-6324-4d53-ad4f-8cda48b30811"},
      {"{b831381d-6324-4d53-ad4f-8cda48b30811}", "b831381d-6324-4d53-ad4f-8cda48b30811"},
      {"{b831381d63244d53ad4f8cda48b30811}", "b831381d-6324-4d53-ad4f-8cda48b30811"},
      {"urn:uuid:b831381d-6324-4d53-ad4f-8cda48b30811", "b831381d-6324-4d53-ad4f-8cda48b30811"},
      {"urn:uuid:b831381d63244d53ad4f8cda48b30811", "b831381d-6324-4d53-ad4f-8cda48b30811"},
  };
  for (const auto& c : cases) EXPECT_EQ(UUIDMap(c.text).String(), c.want) << c.text;
  // Same namespace as Python's uuid.NAMESPACE_DNS.
  EXPECT_EQ(NewUUIDV5(*ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), "example.org").String(),
            "aad03681-8b63-5304-89e0-8ca8f49461b5");
}

TEST(UUIDTest, RejectsMalformedTexts) {
  // In order: a wrong separator at position 8, a non-hexadecimal last digit, square brackets at
  // the length of the braced form, a misspelt prefix making 44 characters, 35 characters, and an
  // empty text. The last three match no accepted length.
  for (const char* bad : {"b831381d_6324-4d53-ad4f-8cda48b30811", "b831381d-6324-4d53-ad4f-8cda48b3081g",
                          "[b831381d-6324-4d53-ad4f-8cda48b30811]", "urn:uid:b831381d-6324-4d53-ad4f-8cda48b30811",
                          "b831381d-6324-4d53-ad4f-8cda48b3081", ""}) {
    EXPECT_FALSE(ParseUUID(bad).has_value()) << bad;
  }
}

TEST(UUIDTest, RandomVersion4) {
  std::set<UUID> seen;
  for (int i = 0; i < 1000; ++i) {
    UUID u = NewUUIDV4();
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    // The top two bits must be binary 10; the six below them stay random, so the first digit of
    // that byte may be 8, 9, a or b.
    EXPECT_EQ(u.bytes[8] >> 6, 2);
    seen.insert(u);
  }
  // The set drops equal values, so a full count means that no UUID came up twice.
  EXPECT_EQ(seen.size(), 1000u);
  // The reader fills buffers of any length, not only whole groups of 8.
  std::vector<std::uint8_t> odd(13);
  FastRandRead(odd);
  // Looks at the five bytes after the first group of eight. They start as zero, so they would
  // still be zero if the short last group were skipped.
  EXPECT_NE(std::vector<std::uint8_t>(odd.begin() + 8, odd.end()), std::vector<std::uint8_t>(5));
}

}  // namespace
}  // namespace harlix::common::utils
