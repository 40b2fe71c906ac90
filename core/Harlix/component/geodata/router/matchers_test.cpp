/*
 * Checks the matchers built from list records against small tables of names and addresses. The
 * table of domain cases runs through both the succinct and the perfect-hash build, so a row states
 * an answer the two must share, and points where they differ are checked apart. The address test
 * covers range edges, the separation of the IPv4 and IPv6 families, and the texts of failed
 * builds. Both negations are checked for answers and counts.
 */
#include "Harlix/component/geodata/router/matchers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace harlix::component::geodata::router {
namespace {

// The type comes in as a plain number and is cast, so a test can also make a record whose type is
// outside the four below, such as 7.
Domain D(int type, const std::string& value) {
  Domain d;
  d.set_type(static_cast<DomainType>(type));
  d.set_value(value);
  return d;
}

constexpr int kPlain = 0, kRegex = 1, kRootDomain = 2, kFull = 3;

using Builder = std::function<Result<DomainMatcherPtr>(std::span<const Domain>)>;

struct Kind {
  const char* name;
  Builder build;
  bool folds_keyword_case;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {{"succinct", NewSuccinctMatcherGroup, false},
                                          {"mph", NewMphMatcherGroup, true}};
  return kinds;
}

TEST(DomainMatchers, BothKindsAnswerAlike) {
  struct Case {
    Domain record;
    std::string name;
    bool want;
  };
  // A root-domain record must match at a label boundary: "a.b.example.com" has a dot before
  // "example.com" and passes, while "badexample.com" merely ends in the same letters and fails.
  const std::vector<Case> cases = {
      {D(kRootDomain, "example.com"), "example.com", true},
      {D(kRootDomain, "example.com"), "a.b.example.com", true},
      {D(kRootDomain, "example.com"), "A.Example.COM", true},
      {D(kRootDomain, "example.com"), "badexample.com", false},
      {D(kFull, "example.com"), "example.com", true},
      {D(kFull, "example.com"), "EXAMPLE.com", true},
      {D(kFull, "example.com"), "a.example.com", false},
      {D(kPlain, "ads"), "myads.example", true},
      {D(kPlain, "ads"), "example.org", false},
      {D(kRegex, "^a[0-9]\\.example$"), "a7.example", true},
      {D(kRegex, "^a[0-9]\\.example$"), "ab.example", false},
  };
  for (const Kind& k : Kinds()) {
    for (const Case& c : cases) {
      std::vector<Domain> records{c.record};
      auto m = k.build(records);
      ASSERT_TRUE(m) << k.name;
      EXPECT_EQ((*m)->ApplyDomain(c.name), c.want) << k.name << " " << c.record.value() << " " << c.name;
      // Count is in records, not stored keys, so a root-domain record gives 1 even if a matcher
      // keeps more than one key for it.
      EXPECT_EQ((*m)->Count(), 1);
    }
    // A keyword against an upper-case name: only the perfect-hash kind
    // lower-cases the name first.
    std::vector<Domain> kw{D(kPlain, "ads")};
    EXPECT_EQ((*k.build(kw))->ApplyDomain("MYADS.example"), k.folds_keyword_case) << k.name;
    // No records: matches nothing.
    auto none = k.build({});
    ASSERT_TRUE(none);
    EXPECT_FALSE((*none)->ApplyDomain("example.com")) << k.name;
    // A regular expression that does not compile fails the build.
    std::vector<Domain> bad{D(kRegex, "(x")};
    EXPECT_FALSE(k.build(bad)) << k.name;
  }
}

TEST(DomainMatchers, UnknownTypesAndInvalidValues) {
  std::vector<Domain> seven{D(7, "example.com"), D(kFull, "a.com")};
  auto succinct = NewSuccinctMatcherGroup(seven);
  ASSERT_TRUE(succinct);
  EXPECT_EQ((*succinct)->Count(), 2);  // skipped but counted
  EXPECT_FALSE((*succinct)->ApplyDomain("example.com"));
  EXPECT_TRUE((*succinct)->ApplyDomain("a.com"));
  auto mph = NewMphMatcherGroup(seven);
  ASSERT_FALSE(mph);
  EXPECT_EQ(mph.error().Text(), "unsupported domain type 7");

  // The trie refuses an empty value, and that must surface as the build's error, not as a skipped
  // record like the unknown type above.
  std::vector<Domain> empty{D(kRootDomain, "")};
  auto e = NewSuccinctMatcherGroup(empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "invalid domain");

  std::vector<Domain> one{D(kRootDomain, "example.com")};
  auto neg = NewNotDomainMatcherGroup(*NewSuccinctMatcherGroup(one));
  EXPECT_FALSE(neg->ApplyDomain("a.example.com"));
  EXPECT_TRUE(neg->ApplyDomain("example.org"));
  EXPECT_EQ(neg->Count(), 1);
}

// The address is raw bytes in network order, not text, and its length alone picks the family.
CIDR C(std::string ip, unsigned prefix) {
  CIDR c;
  c.set_ip(std::move(ip));
  c.set_prefix(prefix);
  return c;
}

netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

TEST(GeoIPMatcher, RangesFamiliesAndErrors) {
  const std::string v4("\x01\x02\x03\x04", 4);
  std::string mapped(16, '\0');
  mapped[10] = mapped[11] = '\xff';
  mapped[12] = 9;
  std::vector<CIDR> cidrs{C(v4, 8), C(std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0'), 32), C(mapped, 120),
                          C(std::string("\x0a\x00\x00\x00", 4), 32)};
  auto m = NewGeoIPMatcher(cidrs);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Count(), 4);
  struct Case {
    const char* ip;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"1.0.0.0", true},
                                         {"1.255.255.255", true},
                                         {"2.0.0.0", false},
                                         {"0.255.255.255", false},
                                         {"10.0.0.0", true},
                                         {"10.0.0.1", false},
                                         {"2001:db8::1", true},
                                         {"2001:db9::1", false},
                                         {"::ffff:9.0.0.7", true},  // IPv4-mapped stays IPv6
                                         {"9.0.0.7", false},
                                         {"::ffff:1.2.3.4", false}}) {
    EXPECT_EQ((*m)->Match(IP(c.ip)), c.want) << c.ip;
  }
  EXPECT_FALSE((*m)->Match(netip::Addr()));

  // /0 of each family covers that family only.
  std::vector<CIDR> all{C(std::string(4, '\0'), 0)};
  auto every = NewGeoIPMatcher(all);
  EXPECT_TRUE((*every)->Match(IP("255.255.255.255")));
  EXPECT_FALSE((*every)->Match(IP("::1")));

  std::vector<CIDR> five{C("\x01\x02\x03\x04\x05", 8)};
  auto bad = NewGeoIPMatcher(five);
  ASSERT_FALSE(bad);
  // Finding the text at position 0 checks only how the message starts, leaving open how the bad
  // address is printed after it.
  EXPECT_EQ(bad.error().Text().rfind("error when loading GeoIP: invalid IP: ", 0), 0u);
  std::vector<CIDR> long_prefix{C(v4, 33)};
  auto over = NewGeoIPMatcher(long_prefix);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "error when loading GeoIP: not valid ipcidr range: invalid Prefix");
  EXPECT_EQ(over.error().Cause().Text(), "not valid ipcidr range: invalid Prefix");

  // Negation of an empty entry matches every address; its count is 0.
  auto neg = NewNotIpMatcherGroup(*NewGeoIPMatcher({}));
  EXPECT_TRUE(neg->Match(IP("8.8.8.8")));
  EXPECT_TRUE(neg->Match(IP("::1")));
  EXPECT_EQ(neg->Count(), 0);
}

}  // namespace
}  // namespace harlix::component::geodata::router
