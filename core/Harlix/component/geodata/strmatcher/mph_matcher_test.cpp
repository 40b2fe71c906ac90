#include "Harlix/component/geodata/strmatcher/mph_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace harlix::component::geodata::strmatcher {
namespace {

MphMatcherGroup Group(const std::vector<std::pair<std::string, Type>>& patterns) {
  MphMatcherGroup g;
  for (const auto& [p, t] : patterns) EXPECT_TRUE(g.AddPattern(p, t)) << p;
  EXPECT_FALSE(g.Build());
  return g;
}

TEST(MphMatcherGroup, PatternKinds) {
  struct Case {
    std::vector<std::pair<std::string, Type>> patterns;
    std::string name;
    bool want;
  };
  const std::vector<Case> cases = {
      {{{"example.com", Type::kDomain}}, "a.example.com", true},
      {{{"example.com", Type::kDomain}}, "example.com", true},
      {{{"example.com", Type::kDomain}}, "badexample.com", false},
      {{{"example.com", Type::kDomain}}, "example.com.cn", false},
      {{{"Example.COM", Type::kDomain}}, "x.y.example.com", true},
      {{{"example.com", Type::kFull}}, "example.com", true},
      {{{"example.com", Type::kFull}}, "a.example.com", false},
      // Keywords fold case and are found anywhere, also across a failure link.
      {{{"abcd", Type::kKeyword}, {"bc", Type::kKeyword}}, "zbcd", true},
      {{{"abcd", Type::kKeyword}}, "zbcd", false},
      {{{"AB", Type::kKeyword}}, "xaby", true},
      {{{"ab/", Type::kKeyword}}, "zabaz", true},  // "/" reads as the letter a
      {{{"ads", Type::kKeyword}}, "myads.example", true},
      // Regular expressions are tried last, anywhere in the name.
      {{{"^ad[0-9]+\\.", Type::kRegexp}}, "ad12.example", true},
      {{{"^ad[0-9]+\\.", Type::kRegexp}}, "xad12.example", false},
      // A group without table keys holds the placeholder key.
      {{{"zz", Type::kKeyword}}, "empty___", true},
      {{}, "example.com", false},
      // A byte of 127 or more has no symbol: the walk restarts there.
      {{{"ab", Type::kKeyword}},
       "a\xc3\xa9"
       "b",
       false},
      {{{"ab", Type::kKeyword}},
       "\xc3\xa9"
       "ab",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Group(c.patterns).Match(c.name).has_value(), c.want) << c.name;
  }
}

TEST(MphMatcherGroup, RegexIdsAndCompileErrors) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("a.com", Type::kFull));
  auto id = g.AddPattern("^x+$", Type::kRegexp);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  auto bad = g.AddPattern("(unclosed", Type::kRegexp);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("error parsing regexp: ", 0), 0u) << bad.error().Text();
  ASSERT_FALSE(g.Build());
  EXPECT_EQ(g.Match("xxx"), std::optional<std::uint32_t>(1));
  EXPECT_EQ(g.Match("a.com"), std::optional<std::uint32_t>(1));
  EXPECT_FALSE(g.Match("y"));
}

TEST(MphMatcherGroup, TableSizesAndKeyCollapse) {
  // nextPow2: strictly greater power of two from 2 on.
  const std::vector<std::pair<std::size_t, std::size_t>> pow2 = {{0, 1}, {1, 1}, {2, 4}, {3, 4},
                                                                 {4, 8}, {5, 8}, {8, 16}};
  for (auto [v, want] : pow2) EXPECT_EQ(NextPow2(v), want) << v;

  // Four domain patterns give eight keys.
  auto eight =
      Group({{"a.com", Type::kDomain}, {"b.com", Type::kDomain}, {"c.com", Type::kDomain}, {"d.com", Type::kDomain}});
  EXPECT_EQ(eight.Rules().size(), 8u);
  EXPECT_EQ(eight.Level0Size(), 4u);
  EXPECT_EQ(eight.Level1Size(), 16u);

  // The same exact pattern twice, and an exact and a domain pattern on one
  // name, collapse into single keys.
  auto one = Group({{"a.com", Type::kFull}, {"A.com", Type::kFull}});
  EXPECT_EQ(one.Rules().size(), 1u);
  EXPECT_EQ(one.Level0Size(), 1u);
  EXPECT_EQ(one.Level1Size(), 1u);
  auto two = Group({{"a.com", Type::kFull}, {"a.com", Type::kDomain}});
  EXPECT_EQ(two.Rules().size(), 2u);
}

TEST(MphMatcherGroup, EveryKeyOfALargeTableIsFoundAndOthersAreNot) {
  MphMatcherGroup g;
  constexpr int kKeys = 5000;
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(g.AddPattern("n" + std::to_string(i) + ".example", Type::kDomain));
  ASSERT_FALSE(g.Build());
  for (int i = 0; i < kKeys; ++i) {
    const std::string name = "n" + std::to_string(i) + ".example";
    ASSERT_TRUE(g.Match(name)) << name;
    ASSERT_TRUE(g.Match("www." + name)) << name;
    ASSERT_FALSE(g.Match("m" + std::to_string(i) + ".example")) << name;
  }
  EXPECT_EQ(RollingHash(".x"), RollingHash("x") * kPrimeRK + '.');
}

TEST(MphMatcherGroup, KeysCraftedIntoOneFirstLevelSlotFailTheBuildInsteadOfHanging) {
  // 64 keys give 32 first-level slots; these all share slot 0, and 64 keys
  // rarely fit 128 second-level slots under one seed.
  MphMatcherGroup g;
  int found = 0;
  for (int i = 0; found < 64; ++i) {
    const std::string key = "k" + std::to_string(i) + ".example";
    if ((RollingHash(key) & 31) != 0) continue;
    ASSERT_TRUE(g.AddPattern(key, Type::kFull));
    ++found;
  }
  const Error err = g.Build();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "perfect hash table cannot be built for these domains");
}

}  // namespace
}  // namespace harlix::component::geodata::strmatcher
