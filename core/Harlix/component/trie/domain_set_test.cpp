#include "Harlix/component/trie/domain_set.h"

#include <gtest/gtest.h>

#include <random>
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

// Prefixes are probed only at label counts some key has; names of 64 labels
// and more share one count, so those keys are still found among each other.
TEST(DomainSetTest, LabelCountsOfKeysDecideTheProbes) {
  const auto labels = [](int n, const std::string& last) {
    std::string s;
    for (int i = 1; i < n; ++i) s += "a.";
    return s + last;
  };
  const std::vector<Case> cases = {
      // A "+" key of two labels beside an exact key of four.
      {{"+.a.b", "x.y.z.w"}, {"a.b", "q.a.b", "p.q.a.b", "x.y.z.w"}, {"y.z.w", "q.x.y.z.w", "b", "a.b.c"}},
      // An exact key of one label and a "+" key of three.
      {{"c", "+.e.f.g"}, {"c", "e.f.g", "d.e.f.g"}, {"f.g", "d.c", "g"}},
      {{labels(70, "end"), "+." + labels(66, "top")},
       {labels(70, "end"), labels(66, "top"), "a." + labels(66, "top")},
       {labels(64, "end"), labels(71, "end"), labels(65, "top"), "b." + labels(70, "end")}},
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

// The meaning of a pattern, label by label, written plainly: "+.x" covers
// x and every name below it, ".x" every name below x, "+" every name, a "*"
// label any one label. Names compare in ASCII lower case.
std::vector<std::string> SplitLabels(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t dot = s.find('.', start);
    out.emplace_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool LabelsMatch(const std::vector<std::string>& pattern, const std::vector<std::string>& name, bool below) {
  if (below ? name.size() <= pattern.size() : name.size() != pattern.size()) return false;
  for (std::size_t i = 1; i <= pattern.size(); ++i) {
    const std::string& p = pattern[pattern.size() - i];
    if (p != "*" && p != name[name.size() - i]) return false;
  }
  return true;
}

bool PlainCovers(const std::vector<std::string>& patterns, std::string name) {
  if (name.empty()) return false;
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const auto labels = SplitLabels(name);
  for (const std::string& p : patterns) {
    if (p == "+") return true;
    if (p.starts_with("+.")) {
      const auto rest = SplitLabels(p.substr(2));
      if (LabelsMatch(rest, labels, false) || LabelsMatch(rest, labels, true)) return true;
    } else if (p.starts_with(".")) {
      if (LabelsMatch(SplitLabels(p.substr(1)), labels, true)) return true;
    } else if (LabelsMatch(SplitLabels(p), labels, false)) {
      return true;
    }
  }
  return false;
}

std::string RandomName(std::mt19937& rng, int max_labels) {
  static const char* const kLabels[] = {"a", "b", "c", "ab", "xn--p1ai", "w-1", "b\xc3\xa9", "A", "B"};
  std::string name;
  const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_labels));
  for (int i = 0; i < n; ++i) {
    if (i > 0) name += '.';
    name += kLabels[rng() % std::size(kLabels)];
  }
  return name;
}

// Random lists of every pattern form against random names (upper case, empty
// labels and names too long for a domain among them), compared with the
// plain matcher above and with the trie the set is built from.
TEST(DomainSetTest, AgreesWithPlainLabelMatching) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns;
    DomainTrie<Empty> trie;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      std::string p = RandomName(rng, 3);
      for (char& c : p) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      switch (rng() % 7) {
        case 0:
          p = "+." + p;
          break;
        case 1:
          p = "." + p;
          break;
        case 2:
          p = "*." + p;
          break;
        case 3: {
          auto labels = SplitLabels(p);
          labels[rng() % labels.size()] = "*";
          p.clear();
          for (const auto& l : labels) p += (p.empty() ? "" : ".") + l;
          break;
        }
        case 4:
          if (rng() % 8 == 0) p = rng() % 2 ? "+" : "*";
          break;
        default:
          break;
      }
      ASSERT_FALSE(trie.Insert(p, Empty{})) << p;
      patterns.push_back(p);
    }
    auto set = NewDomainSet(trie);
    ASSERT_TRUE(set);
    auto reread = DomainSet::FromParts(set->Leaves(), set->LabelBitmap(), set->Labels());
    ASSERT_TRUE(reread);
    for (int q = 0; q < 60; ++q) {
      std::string name = RandomName(rng, 5);
      if (q % 10 == 1) name.insert(name.find('.') == std::string::npos ? 0 : name.find('.'), ".");
      if (q % 10 == 2) name += ".";
      if (q % 10 == 3) name = "";
      const bool want = PlainCovers(patterns, name);
      std::string list;
      for (const auto& p : patterns) list += p + " ";
      EXPECT_EQ(set->Has(name), want) << "[" << name << "] in " << list;
      EXPECT_EQ((*reread)->Has(name), want) << "[" << name << "] read back from parts, in " << list;
      if (ValidAndSplitDomain(name).second && !name.starts_with('.')) {
        EXPECT_EQ(trie.Search(name) != nullptr, want) << "[" << name << "] in the trie of " << list;
      }
    }
  }
}

TEST(DomainSetTest, EdgeNames) {
  const std::string long_label(63, 'q');
  std::string long_name;  // 300 bytes, longer than a domain name can be
  while (long_name.size() < 300) long_name += long_label + ".";
  long_name += "b.c";
  const std::vector<Case> cases = {
      {{"+"}, {"x", "a.b.c", "."}, {""}},
      {{"*"}, {"x", "X"}, {"x.y", ""}},
      {{"c"}, {"c", "C"}, {"b.c", "c.c", ""}},
      {{"+.b.c"}, {long_name, "B.c", "a.B.C"}, {"b.c.", "c"}},
      {{"*.*.c", "x.*.*"}, {"a.b.c", "x.y.z"}, {"a.c", "a.b.d", "y.y.z"}},
      // A "*" that leads nowhere does not stop the search for another one.
      {{"*.b.c", "y.x.*.c"}, {"y.x.b.c", "q.b.c"}, {"y.q.b.c"}},
  };
  for (const Case& c : cases) {
    auto set = Build(c.patterns);
    ASSERT_TRUE(set);
    for (const auto& d : c.yes) EXPECT_TRUE(set->Has(d)) << c.patterns[0] << " should cover " << d;
    for (const auto& d : c.no) EXPECT_FALSE(set->Has(d)) << c.patterns[0] << " should not cover " << d;
  }
}

// Parts written by earlier builds (a file of the binary rule-set form holds
// them) load and answer, and a set writes the very same parts again.
TEST(DomainSetTest, PartsOfEarlierFilesLoadAndAreWrittenAlike) {
  const std::vector<std::uint64_t> leaves = {0x4088008000000000ULL, 0x1841};
  const std::vector<std::uint64_t> bitmap = {0xaaaaaaaaaaa95540ULL, 0xd556ad55555aaaaaULL, 0x1d56aaa};
  const std::string text =
      "\x65\x67\x6d\x6f\x72\x74\x64\x72\x6f\x69\x66\x65\x73\x2e\x6f\x63\x2e\x2e\x6e\x65\x61\x2e\x2e\x63\xc3\x2e\x74"
      "\x76\x6e\x65\x2e\xa9\x65\x2e\x6b\x64\x6c\x2a\x62\x6c\x62\x2d\x63\x70\x2e\x70\x75\x72\x2e\x6d\x61\x6d\x73\x65"
      "\x2a\x61\x61\x2e\x68\x78\x78\x2b\x63\x65\x65\x62\x2e\x2e\x2d\x2b\x69\x2d\x70\x6e\x61\x78";
  const std::vector<std::uint8_t> labels(text.begin(), text.end());
  auto set = DomainSet::FromParts(leaves, bitmap, labels);
  ASSERT_TRUE(set);
  for (const char* d : {"example.com", "w.example.com", "api.example.net", "x.cdn.org", "a.q.c.io", "x.sub.test",
                        "xn--bcher-kva.de", "B\xc3\xa9.fr"}) {
    EXPECT_TRUE((*set)->Has(d)) << d;
  }
  for (const char* d : {"example.net", "cdn.org", "x.y.cdn.org", "sub.test", "a.c.io"})
    EXPECT_FALSE((*set)->Has(d)) << d;

  auto built = Build(
      {"+.example.com", "api.example.net", "*.cdn.org", "a.*.c.io", ".sub.test", "xn--bcher-kva.de", "b\xc3\xa9.fr"});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->Leaves(), leaves);
  EXPECT_EQ(built->LabelBitmap(), bitmap);
  EXPECT_EQ(built->Labels(), labels);
}

TEST(DomainSetTest, ChainsOfKeysFarLongerThanTheirPartsAreRefused) {
  // One chain of 200,000 edges, every node a leaf: 20 billion key bytes
  // from 200,000 label bytes. Node k has its edge at bit 2k and closes at
  // 2k + 1; the last node only closes.
  std::vector<std::uint8_t> labels(200000, 'a');
  std::vector<std::uint64_t> bitmap((2 * labels.size() + 1 + 63) / 64, 0);
  for (std::size_t p = 1; p <= 2 * labels.size(); p += 2) bitmap[p / 64] |= std::uint64_t{1} << (p % 64);
  bitmap[labels.size() * 2 / 64] |= std::uint64_t{1} << (labels.size() * 2 % 64);
  std::vector<std::uint64_t> leaves((labels.size() + 1 + 63) / 64, ~std::uint64_t{0});
  auto set = DomainSet::FromParts(leaves, bitmap, labels);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "domain set is too large");
  // The same chain with one leaf at its end is one long key.
  std::fill(leaves.begin(), leaves.end(), 0);
  leaves[labels.size() / 64] = std::uint64_t{1} << (labels.size() % 64);
  auto one = DomainSet::FromParts(leaves, bitmap, labels);
  ASSERT_TRUE(one);
  EXPECT_TRUE((*one)->Has(std::string(labels.size(), 'a')));
  EXPECT_FALSE((*one)->Has(std::string(labels.size() - 1, 'a')));
}

TEST(DomainSetTest, ReverseKeepsMultiByteCharacters) {
  EXPECT_EQ(ReverseByCodePoints("a.b\xc3\xa9"),
            "\xc3\xa9"
            "b.a");
  EXPECT_EQ(ReverseByCodePoints(""), "");
}

}  // namespace
}  // namespace harlix::component::trie
