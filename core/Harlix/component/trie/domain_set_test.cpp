#include "Harlix/component/trie/domain_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harlix::component::trie {
namespace {

DomainSetPtr Build(const std::vector<std::string>& patterns) {
  DomainTrie<Empty> trie;
  for (const auto& p : patterns) EXPECT_FALSE(trie.Insert(p, Empty{})) << p;
  return NewDomainSet(trie);
}

struct Case {
  std::vector<std::string> patterns;
  std::vector<std::string> yes, no;
};

TEST(DomainSetTest, PatternsCoverTheirNames) {
  const std::vector<Case> cases = {
      {{"+.b.c"}, {"b.c", "a.b.c", "x.a.b.c"}, {"xb.c", "c", "b.cc"}},
      {{".b.c"}, {"a.b.c", "x.a.b.c"}, {"b.c", "c"}},
      {{"*.b.c"}, {"a.b.c"}, {"b.c", "x.a.b.c"}},
      {{"a.*.c"}, {"a.x.c"}, {"a.x.y.c", "a.c", "b.x.c"}},
      {{"b.c"}, {"B.C", "b.c"}, {"a.b.c", "b.c.d"}},
      {{"x.b.c", "y.b.c", "b.c"}, {"x.b.c", "y.b.c", "b.c"}, {"z.b.c", "xb.c"}},
      {{"*.b.c", "a.*.b.c"}, {"q.b.c", "a.q.b.c"}, {"q.q.b.c"}},
      // The "*" branch is retried after the exact branch has failed.
      {{"*.b.c", "x.y.b.c"}, {"y.b.c", "x.y.b.c"}, {"z.y.b.c"}},
      {{"b\xc3\xa9.c"}, {"b\xc3\xa9.c"}, {"b\xc3.c"}},
  };
  for (const Case& c : cases) {
    auto set = Build(c.patterns);
    ASSERT_TRUE(set);
    for (const auto& d : c.yes) EXPECT_TRUE(set->Has(d)) << c.patterns[0] << " should cover " << d;
    for (const auto& d : c.no) EXPECT_FALSE(set->Has(d)) << c.patterns[0] << " should not cover " << d;
  }
}

TEST(DomainSetTest, EmptyTrieGivesNoSet) { EXPECT_EQ(Build({}), nullptr); }

TEST(DomainSetTest, LoneWildcardAmongManyPatternsDoesNotCoverTwoLabels) {
  std::vector<std::string> patterns = {"*.b.c"};
  for (int i = 0; i < 2000; ++i)
    patterns.push_back("n" + std::to_string(i) + ".example" + std::to_string(i % 7) + ".org");
  auto set = Build(patterns);
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->Has("x.a.b.c"));
  EXPECT_TRUE(set->Has("a.b.c"));
  for (int i = 0; i < 2000; i += 97) {
    EXPECT_TRUE(set->Has("n" + std::to_string(i) + ".example" + std::to_string(i % 7) + ".org"));
    EXPECT_FALSE(set->Has("n" + std::to_string(i) + ".example" + std::to_string((i + 1) % 7) + ".org"));
  }
}

TEST(DomainSetTest, StoredPartsRoundTripAndInconsistentPartsAreRefused) {
  auto set = Build({"+.a.b", "c.d", "*.e.f"});
  ASSERT_TRUE(set);
  auto again = DomainSet::FromParts(set->Leaves(), set->LabelBitmap(), set->Labels());
  ASSERT_TRUE(again);
  for (const char* d : {"a.b", "x.a.b", "c.d", "q.e.f"}) EXPECT_TRUE((*again)->Has(d)) << d;
  EXPECT_FALSE((*again)->Has("x.c.d"));

  auto labels = set->Labels();
  labels.pop_back();  // one label fewer than edges
  EXPECT_FALSE(DomainSet::FromParts(set->Leaves(), set->LabelBitmap(), labels));
  EXPECT_FALSE(DomainSet::FromParts(set->Leaves(), {0}, {}));
  EXPECT_FALSE(DomainSet::FromParts({}, {}, {}));
  // Leaves shorter than the node count: lookups stay inside the array.
  auto short_leaves = DomainSet::FromParts({}, set->LabelBitmap(), set->Labels());
  ASSERT_TRUE(short_leaves);
  EXPECT_FALSE((*short_leaves)->Has("c.d"));
}

TEST(DomainSetTest, ReverseKeepsMultiByteCharacters) {
  EXPECT_EQ(ReverseByCodePoints("a.b\xc3\xa9"),
            "\xc3\xa9"
            "b.a");
  EXPECT_EQ(ReverseByCodePoints(""), "");
}

}  // namespace
}  // namespace harlix::component::trie
