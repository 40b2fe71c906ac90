#include "Harlix/common/utils/utf8.h"

#include <gtest/gtest.h>

namespace harlix::common::utils {
namespace {

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},  // valid 2- and 4-byte forms
      {"\xFF\xFE", r + r},                                                           // never a lead byte
      {"a\xC3", "a" + r},                                                            // cut at the end
      {"\xC0\xAF", r + r},                                                           // overlong "/"
      {"\xE0\x80\xAF", r + r + r},                                                   // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},                                                   // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},                                           // above U+10FFFF
      {"x\xE2\x82y", "x" + r + r + "y"},                                             // a sequence broken inside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.want);
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.want);
    std::string s = c.in;
    MakeValidUTF8(s);
    EXPECT_EQ(s, c.want);
  }
}

}  // namespace
}  // namespace harlix::common::utils
