#include "Harlix/common/maphash/maphash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace harlix::common::maphash {
namespace {

TEST(MapHashTest, SeededAndSpread) {
  const std::uint64_t a = MakeSeed(), b = MakeSeed();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  // Every length around the 8- and 16-byte block edges, and texts differing in one byte.
  std::set<std::uint64_t> seen;
  std::string s;
  for (int len = 0; len < 40; ++len) {
    EXPECT_EQ(Hash(a, s), Hash(a, std::string(s)));
    EXPECT_NE(Hash(a, s), Hash(b, s));
    seen.insert(Hash(a, s));
    std::string flipped = s;
    if (!flipped.empty()) {
      flipped.back() ^= 1;
      seen.insert(Hash(a, flipped));
    }
    s += static_cast<char>('a' + len % 26);
  }
  EXPECT_EQ(seen.size(), 40u + 39u);
  // A zero byte at the end is not the same as a shorter text.
  EXPECT_NE(Hash(a, std::string_view("ab\0", 3)), Hash(a, "ab"));
}

}  // namespace
}  // namespace harlix::common::maphash
