/*
 * Checks the digest of "abc" against its known value, then reads it back from text and from bytes,
 * with inputs that must be refused.
 */
#include "Harlix/common/utils/hash.h"

#include <gtest/gtest.h>

namespace harlix::common::utils {
namespace {

TEST(HashTest, DigestAndText) {
  HashType h = MakeHash(std::string_view("abc"));
  EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(h.IsValid());
  EXPECT_FALSE(HashType().IsValid());
  EXPECT_EQ(h.Len(), 16u);

  // The lengths around 32 show which error wins: 31 and 34 are an invalid length, 33 is an odd
  // one.
  struct Case {
    std::string text;
    std::string err;  // "" = reads as the digest of "abc"
  } cases[] = {
      {"900150983CD24FB0D6963F7D28E17F72", ""},
      {"900150983cd24fb0d6963f7d28e17f72", ""},
      {"900150983cd24fb0d6963f7d28e17f7", "invalid hash length"},
      {"900150983cd24fb0d6963f7d28e17f7200", "invalid hash length"},
      {"", "invalid hash length"},
      {"900150983cd24fb0d6963f7d28e17f72a", "encoding/hex: odd length hex string"},
      {"900150983cd24fb0d6963f7d28e17fzz", "encoding/hex: invalid byte: \"z\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from another digest, so a failed read that changed `got` to the digest of "abc" would
    // show, as would a successful one that left it alone.
    HashType got = MakeHash(std::string_view("keep"));
    Error err = got.UnmarshalText(c.text);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(got.Equal(h), c.err.empty());
  }

  HashType bin;
  auto bytes = h.MarshalBinary();
  EXPECT_TRUE(bin.UnmarshalBinary(bytes).IsNil());
  EXPECT_EQ(bin, h);
  // Leaves 15 bytes, one short of a digest.
  bytes.pop_back();
  EXPECT_EQ(bin.UnmarshalBinary(bytes).Text(), "invalid hash length");
}

}  // namespace
}  // namespace harlix::common::utils
