/*
 * Checks the matcher against a table of pattern and host pairs, then checks case folding
 * separately.
 */
#include "Harlix/component/wildcard/wildcard.h"

#include <gtest/gtest.h>

namespace harlix::component::wildcard {
namespace {

TEST(Wildcard, Match) {
  struct Case {
    std::string_view pattern, host;
    bool want;
  };
  // These cases use the default, case-sensitive mode. They cover empty strings, runs of length
  // zero and a "*" that must grow after a false start.
  for (const Case& c : std::initializer_list<Case>{
           {"", "", true},
           {"", "a", false},
           {"*", "", true},
           {"*", "any.thing", true},
           {"a.b", "a.b", true},
           {"*.a.b", "x.a.b", true},
           {"*.a.b", "x.y.a.b", true},  // "*" crosses dots
           {"*.a.b", "a.b", false},     // the "." must be there
           {"a?b", "axb", true},
           {"a?b", "a.b", true},
           {"a?b", "ab", false},
           {"a?b", "axxb", false},
           {"a*", "a", true},
           {"a**", "a", true},
           {"a*c", "abcbc", true},  // backtracks past the first "c"
           {"a*c", "abcb", false},
           {"*b*d", "abcbd", true},
           {"a.b", "A.B", false},  // case-sensitive without folding
           {"?", "", false},
       }) {
    EXPECT_EQ(Match(c.pattern, c.host), c.want) << c.pattern << " ~ " << c.host;
  }
  // Only the host is folded, hence the lower-case patterns. The second check shows that folding
  // does not loosen the match: "c" still differs from "b".
  EXPECT_TRUE(Match("*.a.b", "WWW.A.B", true));
  EXPECT_FALSE(Match("*.a.b", "WWW.A.C", true));
}

}  // namespace
}  // namespace harlix::component::wildcard
