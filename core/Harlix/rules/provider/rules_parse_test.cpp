/*
 * Checks the rule list parser from content to answers: each test fills a new strategy from yaml,
 * text or binary bytes and then asks it about hosts and addresses, or compares the error text.
 * Binary input comes either from the writer functions, for round trips, or from Raw and PutBE,
 * which lay out bytes by hand so that single fields can be wrong, with Zstd compressing the result
 * as the reader expects. Rejected entries are also followed through the log, since they do not
 * fail the parse.
 */
#include "Harlix/rules/provider/rules_parse.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "Harlix/component/trie/domain_set.h"
#include "Harlix/log/logtest/log_lines.h"
#include "Harlix/rules/parser.h"
#include "Harlix/rules/provider/vrs.h"
#include "Harlix/testing/testing.h"

namespace harlix::rules::provider {
namespace {

using constant::Metadata;
using constant::provider::RuleFormat;

// The span points into the text without copying it, so the text must outlive the parse call.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Only the host is set, so a hit must come from a domain entry or a classical rule about the host.
bool HasHost(const Strategy& s, std::string host) {
  Metadata m;
  m.host = std::move(host);
  return s.MatchNow(m);
}

// The parsed address is dereferenced unchecked, so `ip` must be a valid address literal.
bool HasIp(const Strategy& s, std::string_view ip) {
  Metadata m;
  m.dst_ip = *netip::Addr::Parse(ip);
  return s.MatchNow(m);
}

// One row of the table: hosts that must hit, hosts that must miss, and the expected error text. A
// null error means the parse has to succeed.
struct FormatCase {
  const char* name;
  RuleFormat format;
  std::string content;
  std::vector<std::string> inserted, absent;
  const char* error = nullptr;
};

TEST(RulesParseTest, YamlAndTextContentGiveTheirEntries) {
  // The title row has a `name: x` line that must not be taken for the header, and a trailing yaml
  // comment that must not end up in the entry. The two rows with only comments differ just in the
  // final line feed, which decides between an empty success and the missing `payload` error.
  const std::vector<FormatCase> cases = {
      {"yaml items", RuleFormat::kYamlRule, "payload:\n  - '+.a.b'\n  - 'c.d'\n", {"a.b", "x.a.b", "c.d"}, {"x.c.d"}},
      {"yaml title before header",
       RuleFormat::kYamlRule,
       "# list\n# more\nname: x\npayload:\n  - e.f # note\n",
       {"e.f"},
       {"x"}},
      {"yaml mapping item skipped", RuleFormat::kYamlRule, "payload:\n  - a: b\n  - g.h\n", {"g.h"}, {"a", "b"}},
      {"yaml rules key", RuleFormat::kYamlRule, "rules:\n  - \"i.j\"\n", {"i.j"}, {}},
      {"yaml comments only with line feed", RuleFormat::kYamlRule, "# a\n# b\n", {}, {"a", "b"}},
      {"yaml comments only without line feed",
       RuleFormat::kYamlRule,
       "# a\n# b",
       {},
       {},
       "file must have a `payload` field"},
      {"text", RuleFormat::kTextRule, "# comment\n// comment\n\n  a.b \r\n", {"a.b"}, {"comment", "x.a.b"}},
      {"text without final line feed", RuleFormat::kTextRule, "k.l\nm.n", {"k.l", "m.n"}, {}},
      {"unknown format", RuleFormat(7), "a.b\n", {}, {"a.b"}, "invalid format"},
  };
  for (const auto& c : cases) {
    StrategyPtr s = NewStrategy(constant::provider::RuleBehavior::kDomain, nullptr);
    Error err = RulesParse(Bytes(c.content), *s, c.format);
    if (c.error) {
      EXPECT_EQ(err.Text(), c.error) << c.name;
      // After an expected error the strategy may be half filled, so its host lists are not
      // consulted.
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    for (const auto& d : c.inserted) EXPECT_TRUE(HasHost(*s, d)) << c.name << ": " << d;
    for (const auto& d : c.absent) EXPECT_FALSE(HasHost(*s, d)) << c.name << ": " << d;
  }
}

TEST(RulesParseTest, BadEntriesAreWarnedAndSkipped) {
  log::logtest::LogLines logs;
  StrategyPtr domains = NewStrategy(constant::provider::RuleBehavior::kDomain, nullptr);
  ASSERT_FALSE(RulesParse(Bytes("10.0.0.0/8\na.b\na.b\n"), *domains, RuleFormat::kTextRule));
  // Three lines go in: the CIDR is refused and a.b is accepted twice, which gives 2.
  EXPECT_EQ(domains->Count(), 2);  // duplicates count again
  EXPECT_FALSE(HasHost(*domains, "10.0.0.0/8"));
  EXPECT_EQ(logs.WaitFor("invalid domain:"), "invalid domain:[10.0.0.0/8]");

  StrategyPtr cidrs = NewStrategy(constant::provider::RuleBehavior::kIPCIDR, nullptr);
  ASSERT_FALSE(RulesParse(Bytes("10.0.0.1\n10.0.0.2/32\n10.1.0.0/16\n"), *cidrs, RuleFormat::kTextRule));
  // An address without a prefix length is refused rather than read as a /32, so only the last two
  // of the three lines count.
  EXPECT_EQ(cidrs->Count(), 2);
  EXPECT_FALSE(HasIp(*cidrs, "10.0.0.1"));
  EXPECT_TRUE(HasIp(*cidrs, "10.0.0.2"));
  EXPECT_TRUE(HasIp(*cidrs, "10.1.255.255"));
  EXPECT_EQ(logs.WaitFor("invalid Ipcidr:"), "invalid Ipcidr:[10.0.0.1]");

  StrategyPtr classical = NewStrategy(constant::provider::RuleBehavior::kClassical, ParseRule);
  ASSERT_FALSE(
      RulesParse(Bytes("MATCH,DIRECT\nDOMAIN-SUFFIX,a.b\nRULE-SET,x\nFOO,bar\n"), *classical, RuleFormat::kTextRule));
  // Of four lines only DOMAIN-SUFFIX stays: MATCH and RULE-SET are not accepted inside a classical
  // list, and FOO is no known rule type. None of them makes the parse itself fail.
  EXPECT_EQ(classical->Count(), 1);
  EXPECT_TRUE(HasHost(*classical, "x.a.b"));
  EXPECT_EQ(logs.WaitFor("parse classical rule [MATCH"),
            "parse classical rule [MATCH,DIRECT] error: unsupported rule type on classical rule-set: MATCH");
  EXPECT_EQ(logs.WaitFor("parse classical rule [FOO"),
            "parse classical rule [FOO,bar] error: unsupported rule type: FOO");
}

TEST(RulesParseTest, EmptyContentMissesForEveryBehaviour) {
  for (auto b : {constant::provider::RuleBehavior::kDomain, constant::provider::RuleBehavior::kIPCIDR,
                 constant::provider::RuleBehavior::kClassical}) {
    StrategyPtr s = NewStrategy(b, ParseRule);
    ASSERT_FALSE(RulesParse(Bytes(""), *s, RuleFormat::kTextRule));
    EXPECT_EQ(s->Count(), 0);
    // Host and address are both filled in, so every behaviour has something to compare and a miss
    // can only come from the list being empty.
    Metadata m;
    m.host = "a.b";
    m.dst_ip = *netip::Addr::Parse("1.2.3.4");
    EXPECT_FALSE(testing::RunTask(s->Match(m, {})));
  }
}

// The decompressed form of a binary file, built by hand field by field.
std::vector<std::uint8_t> Raw(std::uint8_t behavior, std::int64_t count, std::vector<std::uint8_t> body,
                              std::int64_t extra = 0) {
  std::vector<std::uint8_t> out = {'V', 'R', 'S', 1, behavior};
  for (std::int64_t v : {count, extra}) {
    // Highest byte first, as the reader expects. The cast to unsigned keeps the bit pattern of a
    // negative value, so -1 is written as eight 0xff bytes.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
  }
  // The filler stands between header and body. A negative `extra` still goes into the header but
  // adds no filler, because casting it straight to a size would ask for an enormous insert.
  out.insert(out.end(), static_cast<std::size_t>(std::max<std::int64_t>(extra, 0)), 0xee);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> Zstd(const std::vector<std::uint8_t>& raw) {
  // The bound is the largest size the compressed data can need; the vector is then cut to the
  // length actually written.
  std::vector<std::uint8_t> out(ZSTD_compressBound(raw.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1));
  return out;
}

// Appends the low `bytes` bytes of x, highest first: PutBE(v, 5) adds seven zero bytes and then 5.
void PutBE(std::vector<std::uint8_t>& v, std::uint64_t x, int bytes = 8) {
  for (int i = bytes - 1; i >= 0; --i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

TEST(RulesParseTest, BinaryFormRoundTripsThroughOurWriter) {
  component::trie::DomainTrie<component::trie::Empty> trie;
  // The three patterns differ in reach: "+.a.b" covers a.b and what lies below it, "c.d" only
  // itself, and "*.e.f" exactly one label more, so q.e.f hits below and x.q.e.f misses.
  for (const char* p : {"+.a.b", "c.d", "*.e.f"}) ASSERT_FALSE(trie.Insert(p, {}));
  auto set = component::trie::NewDomainSet(trie);
  auto file = WriteVrsDomainSet(set.get(), 3);
  ASSERT_TRUE(file);
  StrategyPtr s = NewStrategy(constant::provider::RuleBehavior::kDomain, nullptr);
  ASSERT_FALSE(RulesParse(*file, *s, RuleFormat::kVrsRule));
  EXPECT_EQ(s->Count(), 3);
  for (const char* d : {"a.b", "z.a.b", "c.d", "q.e.f"}) EXPECT_TRUE(HasHost(*s, d)) << d;
  EXPECT_FALSE(HasHost(*s, "x.q.e.f"));

  component::cidr::IpCidrSet cidrs;
  ASSERT_FALSE(cidrs.AddIpCidrForString("10.0.0.0/8"));
  ASSERT_FALSE(cidrs.AddIpCidrForString("2001:db8::/32"));
  // The ranges are merged before writing, so the comparison with the list read back at the end is
  // between two merged sets.
  ASSERT_FALSE(cidrs.Merge());
  auto cidr_file = WriteVrsIpCidrSet(cidrs, 100);
  ASSERT_TRUE(cidr_file);
  StrategyPtr ip = NewStrategy(constant::provider::RuleBehavior::kIPCIDR, nullptr);
  ASSERT_FALSE(RulesParse(*cidr_file, *ip, RuleFormat::kVrsRule));
  EXPECT_EQ(ip->Count(), 100);  // the header's count, whatever the body holds
  EXPECT_TRUE(HasIp(*ip, "10.200.0.1"));
  // The IPv4 range answers the plain address but not its IPv4-mapped IPv6 form, so a lookup does
  // not unmap the address it is given.
  EXPECT_FALSE(HasIp(*ip, "::ffff:10.200.0.1"));
  EXPECT_TRUE(HasIp(*ip, "2001:db8::5"));
  EXPECT_EQ(ToIpCidr(*ip), cidrs.ToIpCidr());
}

TEST(RulesParseTest, HandBuiltAddressBodyReadsMappedRangesAsIPv4) {
  std::vector<std::uint8_t> body = {1};
  PutBE(body, 1);
  for (std::uint8_t last : {0x00, 0xff}) {
    for (int i = 0; i < 10; ++i) body.push_back(0);
    body.insert(body.end(), {0xff, 0xff, 10, last, last, last});
  }
  StrategyPtr ip = NewStrategy(constant::provider::RuleBehavior::kIPCIDR, nullptr);
  // The 5 asks for five filler bytes, so the parser must skip them exactly to find the version
  // byte of the body.
  ASSERT_FALSE(RulesVrsParse(Zstd(Raw(1, 1, body, 5)), *ip));
  const auto ranges = ToIpCidr(*ip);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].from, *netip::Addr::Parse("10.0.0.0"));
  EXPECT_EQ(ranges[0].to, *netip::Addr::Parse("10.255.255.255"));
}

// Ranges stored out of order or overlapping still answer every address in
// them (another writer's file, or a hand-made one).
TEST(RulesParseTest, AddressBodyOutOfOrderIsMergedOnRead) {
  std::vector<std::uint8_t> body = {1};
  PutBE(body, 3);
  const std::uint8_t ranges[3][2][4] = {
      {{10, 0, 0, 0}, {10, 0, 0, 255}}, {{9, 0, 0, 0}, {9, 255, 255, 0}}, {{10, 0, 0, 128}, {10, 0, 1, 9}}};
  for (const auto& range : ranges) {
    for (const auto& end : range) {
      for (int i = 0; i < 10; ++i) body.push_back(0);
      body.insert(body.end(), {0xff, 0xff, end[0], end[1], end[2], end[3]});
    }
  }
  StrategyPtr ip = NewStrategy(constant::provider::RuleBehavior::kIPCIDR, nullptr);
  ASSERT_FALSE(RulesVrsParse(Zstd(Raw(1, 3, body)), *ip));
  for (const char* a : {"9.1.2.3", "10.0.0.7", "10.0.1.9"}) EXPECT_TRUE(HasIp(*ip, a)) << a;
  // Each of these lies one address outside a merged range, so an end that is off by one shows up.
  for (const char* a : {"8.255.255.255", "9.255.255.1", "10.0.1.10"}) EXPECT_FALSE(HasIp(*ip, a)) << a;
  EXPECT_EQ(ToIpCidr(*ip).size(), 2u);
}

TEST(RulesParseTest, BinaryFormErrors) {
  // After the version byte come two lists of one 64-bit word, each led by its length, and then a
  // label count of 0, which must be refused.
  std::vector<std::uint8_t> zero_labels = {1};
  PutBE(zero_labels, 1);
  PutBE(zero_labels, 1);
  PutBE(zero_labels, 1);
  PutBE(zero_labels, 1);
  PutBE(zero_labels, 0);
  std::vector<std::uint8_t> huge_count = {1};
  // Claims 2^60 ranges with no data behind them. At 32 bytes each that is 2^65 bytes, more than 64
  // bits can count, so the reader has to fail on the missing data and not reserve by the claimed
  // number.
  PutBE(huge_count, std::uint64_t{1} << 60);
  std::vector<std::uint8_t> inconsistent = {1};
  PutBE(inconsistent, 1);
  PutBE(inconsistent, 0);
  PutBE(inconsistent, 1);
  PutBE(inconsistent, 0x5);  // bits 1,0,1: two nodes, one edge
  PutBE(inconsistent, 3);    // three labels for one edge
  inconsistent.insert(inconsistent.end(), {'a', 'b', 'c'});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    constant::provider::RuleBehavior behavior;
    const char* error;
  };
  using B = constant::provider::RuleBehavior;
  // The rows follow the order of the checks. A classical strategy is turned down before a byte is
  // read, the magic row can stop after five bytes because nothing later is reached, and the short
  // body holds its version and only two of the eight count bytes.
  const std::vector<Case> cases = {
      {"domain byte for ipcidr", Zstd(Raw(0, 1, {1})), B::kIPCIDR, "invalid behavior"},
      {"classical set", Zstd(Raw(2, 1, {1})), B::kClassical, "invalid format"},
      {"magic", Zstd({'V', 'R', 'X', 1, 0}), B::kDomain, "invalid VrsMagic bytes"},
      {"negative extra", Zstd(Raw(0, 1, {}, -1)), B::kDomain, "length is invalid"},
      {"body version", Zstd(Raw(0, 1, {2})), B::kDomain, "version is invalid"},
      {"zero labels", Zstd(Raw(0, 1, zero_labels)), B::kDomain, "length is invalid"},
      {"short body", Zstd(Raw(1, 1, {1, 0, 0})), B::kIPCIDR, "unexpected EOF"},
      {"count beyond data", Zstd(Raw(1, 1, huge_count)), B::kIPCIDR, "unexpected EOF"},
      {"parts disagree", Zstd(Raw(0, 1, inconsistent)), B::kDomain, "domain set is inconsistent"},
  };
  for (const auto& c : cases) {
    StrategyPtr s = NewStrategy(c.behavior, ParseRule);
    EXPECT_EQ(RulesParse(c.file, *s, RuleFormat::kVrsRule).Text(), c.error) << c.name;
  }
  StrategyPtr s = NewStrategy(B::kDomain, nullptr);
  const std::string garbage = "not zstd at all";
  // Only the prefix is compared, as the rest of the message is not this test's concern.
  EXPECT_TRUE(RulesParse(Bytes(garbage), *s, RuleFormat::kVrsRule).Text().starts_with("zstd: ")) << "corrupt stream";
  EXPECT_EQ(WriteVrsDomainSet(nullptr, 0).error().Text(), "length is invalid");
}

}  // namespace
}  // namespace harlix::rules::provider
