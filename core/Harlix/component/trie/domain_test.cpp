/*
 * Checks the domain trie's public calls: splitting a name into labels, inserting patterns,
 * searching, walking the stored patterns and optimizing. Several tests are tables whose rows give
 * an input and the expected outcome, with a fresh trie for each row. Stored integers start at 1,
 * so 0 can stand for "nothing found". An Error is true on failure, which is why a successful
 * Insert is asserted with ASSERT_FALSE or EXPECT_FALSE.
 */
#include "Harlix/component/trie/domain.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace harlix::component::trie {
namespace {

// Letters are folded to lower case, and a leading dot is kept as an empty first label, so ".b.c"
// splits into "", "b", "c". A trailing dot, an empty label further in, or surrounding white space,
// including the multi-byte U+3000, makes the name invalid. Parts are compared for valid rows only.
TEST(ValidAndSplitDomain, RefusesMalformedNames) {
  struct Case {
    std::string in;
    bool valid;
    std::vector<std::string> parts;
  } cases[] = {
      {"b.c", true, {"b", "c"}}, {"B.C", true, {"b", "c"}}, {".b.c", true, {"", "b", "c"}},
      {"x", true, {"x"}},        {"b.c.", false, {}},       {" b.c", false, {}},
      {"b.c\t", false, {}},      {"b.c\u3000", false, {}},  {"", false, {}},
      {"a..b", false, {}},       {".", false, {}},          {"..", false, {}},
  };
  for (const auto& c : cases) {
    auto [parts, valid] = ValidAndSplitDomain(c.in);
    EXPECT_EQ(valid, c.valid) << c.in;
    if (c.valid) {
      EXPECT_EQ(parts, c.parts) << c.in;
    }
  }
}

TEST(DomainTrie, InsertRefusesInvalidDomainAndLeavesTrieEmpty) {
  DomainTrie<int> t;
  for (std::string_view bad : {"", "a..b", "b.c.", " b.c"}) {
    Error err = t.Insert(bad, 1);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Text(), "invalid domain");
  }
  // Holds only if a refused Insert leaves no partial path of nodes behind.
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_FALSE(t.Insert("b.c", 1));
  EXPECT_FALSE(t.IsEmpty());
}

// Lookup precedence: exact labels, then "*", then the leading-dot wildcard.
TEST(DomainTrie, WildcardPrecedence) {
  struct Case {
    // Inserted in order, so for a repeated pattern the later value wins, as in the last row. With
    // "a.b.c" and ".c" stored, the query "x.b.c" matches "c" and "b", finds no "x", and must fall
    // back to ".c" for the answer 2.
    std::vector<std::pair<std::string, int>> stored;
    std::string query;
    int want;  // 0: nothing
  } cases[] = {
      {{{"b.c", 1}}, "B.c", 1},
      {{{"+.b.c", 1}}, "b.c", 1},
      {{{"+.b.c", 1}}, "a.b.c", 1},
      {{{"+.b.c", 1}}, "x.a.b.c", 1},
      {{{".b.c", 1}}, "b.c", 0},
      {{{".b.c", 1}}, "x.a.b.c", 1},
      {{{"*.b.c", 1}}, "a.b.c", 1},
      {{{"*.b.c", 1}}, "b.c", 0},
      {{{"*.b.c", 1}}, "x.a.b.c", 0},
      {{{"a.*.c", 1}}, "a.x.c", 1},
      {{{"*.b.c", 1}, {"+.b.c", 2}}, "a.b.c", 1},
      {{{"*.b.c", 1}, {"+.b.c", 2}}, "x.a.b.c", 2},
      {{{"*.b.c", 1}, {"+.b.c", 2}}, "b.c", 2},
      {{{"b.c", 1}}, ".b.c", 0},
      {{{"a.b.c", 1}, {".c", 2}}, "x.b.c", 2},
      {{{"a.b.c", 1}, {"*.b.c", 2}}, "a.b.c", 1},
      {{{"x", 1}}, "x", 1},
      {{{"*", 1}}, "x", 1},
      {{{"+", 1}}, "x", 1},
      {{{"+", 1}}, "a.b.c", 1},
      {{{"y", 1}, {"*.x", 2}}, "x", 0},
      {{{"b.c", 1}, {"b.c", 2}}, "b.c", 2},
  };
  for (const auto& c : cases) {
    DomainTrie<int> t;
    for (const auto& [pattern, v] : c.stored) ASSERT_FALSE(t.Insert(pattern, v)) << pattern;
    // Optimizing must not change any answer.
    for (bool optimized : {false, true}) {
      if (optimized) t.Optimize();
      const Node<int>* n = t.Search(c.query);
      EXPECT_EQ(n ? n->Data() : 0, c.want) << c.query << " optimized=" << optimized;
    }
  }
}

// "+.b.c" covers the name itself and everything below it, yet the walk must report it as "b.c" and
// "+.b.c", never as ".b.c".
TEST(DomainTrie, ForeachReportsPlusFormAndStops) {
  DomainTrie<Empty> t;
  ASSERT_FALSE(t.Insert("+.b.c", {}));
  ASSERT_FALSE(t.Insert("x.y", {}));
  std::set<std::string> seen;
  t.Foreach([&](const std::string& d, const Empty&) {
    seen.insert(d);
    return true;
  });
  EXPECT_EQ(seen, (std::set<std::string>{"b.c", "+.b.c", "x.y"}));
  int calls = 0;
  // Returns true on the first call and false on the second, so the walk must end with one of the
  // three entries unvisited.
  t.Foreach([&](const std::string&, const Empty&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

// All 50 names share the parent "example.org", which forces a node with many children through the
// rebuild in Optimize.
TEST(DomainTrie, OptimizeKeepsManyChildren) {
  DomainTrie<int> t;
  std::map<std::string, int> want;
  for (int i = 0; i < 50; ++i) {
    std::string d = "h" + std::to_string(i) + ".example.org";
    want[d] = i + 1;
    ASSERT_FALSE(t.Insert(d, i + 1));
  }
  t.Optimize();
  for (const auto& [d, v] : want) {
    const Node<int>* n = t.Search(d);
    ASSERT_NE(n, nullptr) << d;
    EXPECT_EQ(n->Data(), v);
  }
  EXPECT_EQ(t.Search("h99.example.org"), nullptr);
}

// n labels "a" joined with dots.
std::string Labels(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "a" : ".a";
  return out;
}

// A domain name holds at most 127 labels and 253 bytes; longer names are
// refused on insert with an error that names them briefly, are never found,
// and cost no stack depth whatever their length.
TEST(DomainTrie, RefusesNamesLongerThanADomainName) {
  // Labels(127) is 127 letters and 126 dots, 253 bytes, so it meets both limits exactly. A "+."
  // prefix is not counted against them, but the "*" in "*." is a label of its own and makes 128.
  struct Case {
    std::string pattern;
    std::string query;  // found when the pattern is taken
    bool taken;
  } cases[] = {
      {Labels(127), Labels(127), true},
      {Labels(128), Labels(128), false},
      {"+." + Labels(127), Labels(127), true},
      {"." + Labels(126), "x." + Labels(126), true},
      {"*." + Labels(127), "x." + Labels(127), false},
      {std::string(253, 'a'), std::string(253, 'a'), true},
      {std::string(254, 'a'), std::string(254, 'a'), false},
      {Labels(60000), Labels(60000), false},
  };
  for (const auto& c : cases) {
    DomainTrie<int> t;
    const Error err = t.Insert(c.pattern, 1);
    EXPECT_EQ(!err, c.taken) << c.pattern.size();
    EXPECT_EQ(ValidAndSplitDomain(c.pattern).second, c.taken) << c.pattern.size();
    const Node<int>* n = t.Search(c.query);
    EXPECT_EQ(n != nullptr, c.taken) << c.pattern.size();
    if (!c.taken) {
      EXPECT_TRUE(t.IsEmpty());
      EXPECT_NE(err.Text().find("is too long"), std::string::npos) << err.Text();
      // The refused 60000-label name is 119999 bytes long, so this bound fails if the message
      // quotes it whole.
      EXPECT_LT(err.Text().size(), 160u) << err.Text();
    }
  }
}

}  // namespace
}  // namespace harlix::component::trie
