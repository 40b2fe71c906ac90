/*
 * Pins the behaviour of the line splitter, the text helpers and the regular expressions that the
 * rule kinds build on. The splitter and the Punycode conversion are checked through tables of
 * input and expected result, and the rest through single expectations. The last test also shares
 * one compiled expression between threads.
 */
#include "Harlix/rules/common/payload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Harlix/rules/common/regex.h"
#include "Harlix/rules/common/text.h"

namespace harlix::rules::common {
namespace {

// The table pairs each line with need_target, because the same text splits differently with and
// without a target. Malformed lines are included to fix which fields stay empty.
TEST(ParseRulePayload, Lines) {
  struct Case {
    std::string_view line;
    bool need_target;
    RulePayload want;
  };
  const std::vector<Case> cases = {
      {"MATCH,DIRECT", true, {"MATCH", "", "DIRECT", {}}},
      {"match,Proxy", true, {"MATCH", "", "Proxy", {}}},
      {"MATCH", true, {"MATCH", "", "", {}}},
      {"MATCH,DIRECT,extra", false, {"MATCH", "", "DIRECT", {}}},
      {"DOMAIN,,Proxy", true, {"DOMAIN", "", "Proxy", {}}},
      {"domain-suffix, a.b ,Proxy,no-resolve", true, {"DOMAIN-SUFFIX", "a.b", "Proxy", {"no-resolve"}}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,src,no-resolve", true, {"IP-CIDR", "10.0.0.0/8", "DIRECT", {"src", "no-resolve"}}},
      {"IP-CIDR,10.0.0.0/8,no-resolve", false, {"IP-CIDR", "10.0.0.0/8", "", {"no-resolve"}}},
      {"DOMAIN,a.b", true, {"DOMAIN", "a.b", "", {}}},
      {"DOMAIN-REGEX,^(a|b),c$,Proxy", true, {"DOMAIN-REGEX", "^(a|b),c$", "Proxy", {}}},
      {"DOMAIN-REGEX,abc", true, {"DOMAIN-REGEX", "", "abc", {}}},
      {"DOMAIN-REGEX,^(a|b),c$", false, {"DOMAIN-REGEX", "^(a|b),c$", "", {}}},
      {"AND,((DOMAIN, a.b), (NETWORK,UDP)),Proxy", true, {"AND", "((DOMAIN,a.b),(NETWORK,UDP))", "Proxy", {}}},
      {"DOMAIN,\ta.b,Proxy", true, {"DOMAIN", "\ta.b", "Proxy", {}}},  // only spaces are trimmed
      {"", true, {"", "", "", {}}},
  };
  for (const Case& c : cases) {
    // The fields are compared one by one, and the line is printed on failure to tell which case
    // broke.
    const RulePayload got = ParseRulePayload(c.line, c.need_target);
    EXPECT_EQ(got.rule_type, c.want.rule_type) << c.line;
    EXPECT_EQ(got.payload, c.want.payload) << c.line;
    EXPECT_EQ(got.target, c.want.target) << c.line;
    EXPECT_EQ(got.params, c.want.params) << c.line;
  }
}

// Covers case mapping, folding, Punycode and the host comparisons; the patterns given to the host
// functions are in lower case, as those functions require.
TEST(RuleText, CaseAndPunycode) {
  EXPECT_EQ(ToLowerUnicode("ÄB.Example"), "äb.example");
  EXPECT_EQ(ToUpperUnicode("socks/http"), "SOCKS/HTTP");
  EXPECT_FALSE(EqualFold("Größe.EXE", "GRÖSSE.exe"));  // simple folding: no ß→ss
  EXPECT_TRUE(EqualFold("ÜBER.exe", "über.EXE"));
  // A text that is only the beginning of the other must not count as equal.
  EXPECT_FALSE(EqualFold("a", "ab"));

  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"bücher.example", "xn--bcher-kva.example"},
           {"münchen.de", "xn--mnchen-3ya.de"},
           {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
           {"plain.com", "plain.com"},
           {"a\xff.b", "a\xff.b"},  // not UTF-8: kept
       }) {
    EXPECT_EQ(ToASCII(c.in), c.want) << c.in;
  }

  EXPECT_TRUE(HostEquals("WWW.A.B", "www.a.b"));
  EXPECT_TRUE(HostHasSuffix("X.A.B", "a.b"));
  EXPECT_TRUE(HostHasSuffix("a.b", "a.b"));
  // The suffix has to start at a label boundary, so the "x" directly before "a.b" prevents a hit.
  EXPECT_FALSE(HostHasSuffix("xa.b", "a.b"));
  EXPECT_TRUE(HostContains("GoOgLe.com", "ogle"));
}

TEST(RuleRegex, IgnoresCaseAndLooksAround) {
  // The look-ahead refuses names that start with "ads.", and the anchors make the expression cover
  // the whole name.
  auto r = Regex::Compile("^(?!ads\\.)[a-z]+\\.example$");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->MatchString("WWW.Example"));
  EXPECT_FALSE(r->MatchString("ads.example"));
  // Without the closing "$" this name would match, because "a.example" is its beginning.
  EXPECT_FALSE(r->MatchString("a.example.org"));
  auto unanchored = Regex::Compile("tube");
  ASSERT_TRUE(unanchored);
  EXPECT_TRUE(unanchored->MatchString("www.youTUBE.com"));
  // An invalid byte in the text must not stop the search from finding a match after it.
  EXPECT_TRUE(unanchored->MatchString("bad\xff utf8 tube"));
  EXPECT_EQ(unanchored->String(), "tube");
  // One compiled expression serves many threads at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The counter t is captured by value, since the loop goes on changing it while the threads
    // run; r and wrong are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Hits and misses alternate, and t shifts the pattern, so neighbouring threads start with
        // opposite answers.
        const bool want = (i + t) % 2 == 0;
        if (r->MatchString(want ? "Www.Example" : "ads.example") != want) ++wrong;
      }
    });
  }
  // All threads must be joined before wrong is read and before the objects they refer to go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);

  auto bad = Regex::Compile("(a");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("missing closing parenthesis"), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace harlix::rules::common
