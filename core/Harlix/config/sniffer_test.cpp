/*
 * Checks the list parsers directly first and then the whole section, decoded from YAML and passed
 * to parseSniffer. WithFakes stands in for geo data and rule-set parsing, and is created before
 * parsing in the tests that use such entries; Providers() supplies the named rule sets. Tests with
 * plain entries alone pass an empty provider map. Error texts are compared exactly, so a change of
 * wording in the parsers shows up here.
 */
#include "Harlix/config/sniffer.h"

#include <gtest/gtest.h>

#include "Harlix/config/sections_test_util.h"
#include "Harlix/log/logtest/log_lines.h"

namespace harlix::config {
namespace {

using testing::DecodeSection;
using testing::FakeRuleSet;
using testing::Providers;
using testing::WithFakes;

// Dereferences the parse result without a check, so use it with valid literals only.
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

// Five names in four entries give four matchers: one for cn, one for private, one for ads, and a
// final set that joins the two plain names although they were written apart.
TEST(MatcherListTest, GeoAndRuleSetEntriesComeInOrderAndPlainNamesEndAsOneSet) {
  WithFakes fakes;
  auto list = parseDomain({"geosite:cn,private", "a.example", "rule-set:ads", "+.b.example"}, std::nullopt,
                          "sniffer.force-domain", Providers());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_TRUE((*list)[0]->MatchDomain("site-cn.test"));
  EXPECT_FALSE((*list)[0]->MatchDomain("site-private.test"));
  EXPECT_TRUE((*list)[1]->MatchDomain("site-private.test"));
  // The cast to the fake exposes what the parser was given: the rule-set name as payload and the
  // list's label as adapter.
  auto rule_set = std::dynamic_pointer_cast<const FakeRuleSet>((*list)[2]);
  ASSERT_TRUE(rule_set);
  EXPECT_EQ(rule_set->Payload(), "ads");
  EXPECT_EQ(rule_set->Adapter(), "sniffer.force-domain");
  const auto& set = *(*list)[3];
  EXPECT_TRUE(set.MatchDomain("a.example"));
  EXPECT_TRUE(set.MatchDomain("b.example"));
  EXPECT_TRUE(set.MatchDomain("x.y.b.example"));
  // A plain name matches itself alone, while "+.b.example" covers b.example and names at any depth
  // below it.
  EXPECT_FALSE(set.MatchDomain("x.a.example"));
  EXPECT_FALSE(set.MatchDomain("c.example"));
  // The geo source was asked once per name, in written order.
  EXPECT_EQ(fakes.geo->codes, (std::vector<std::string>{"cn", "private"}));
}

// Mixed-case prefixes are recognised, and a size of exactly 2 shows that no empty domain set is
// appended.
TEST(MatcherListTest, OnlyGeoAndRuleSetEntriesGiveNoDomainSet) {
  WithFakes fakes;
  auto list = parseDomain({"GEOSITE:cn", "Rule-Set:ads"}, std::nullopt, "x", Providers());
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 2u);
}

// The list parser hands "CN" on unchanged, so the "cn" recorded by the fake shows that the code is
// lower-cased further down, before the geo lookup.
TEST(MatcherListTest, UpperCaseGeoIPEntryIsRecognised) {
  WithFakes fakes;
  auto list = parseIPCIDR({"GEOIP:CN", "10.0.0.0/8"}, nullptr, "sniffer.skip-dst-address", Providers());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0]->MatchIp(IP("198.51.100.7")));
  EXPECT_TRUE((*list)[1]->MatchIp(IP("10.1.2.3")));
  EXPECT_EQ(fakes.geo->codes, std::vector<std::string>{"cn"});
}

// The list parsers return the error text untouched; the "error in ..." prefix is added by
// parseSniffer, as BadSectionsGiveTheirErrors shows.
TEST(MatcherListTest, GeoEntriesPassTheGeoErrorOn) {
  WithFakes fakes(/*failing_geo=*/true);
  auto domains = parseDomain({"geosite:cn"}, std::nullopt, "x", Providers());
  ASSERT_FALSE(domains);
  EXPECT_EQ(domains.error().Text(), "no GeoSite here");
  auto ips = parseIPCIDR({"geoip:cn"}, nullptr, "x", Providers());
  ASSERT_FALSE(ips);
  EXPECT_EQ(ips.error().Text(), "no GeoIP here");
}

// "ads" has domain behaviour, "cnip" address behaviour, and "mixed" is classical. The rows cover a
// provider of the wrong kind, a missing one for both lists, and accepted ones.
TEST(MatcherListTest, RuleSetBehaviourMustFitTheList) {
  WithFakes fakes;
  struct Case {
    bool domain_list;
    std::string entry;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {true, "rule-set:cnip", "rule provider type error, except domain,actual IPCIDR"},
      {false, "rule-set:ads", "rule provider type error, except ipcidr,actual Domain"},
      {true, "rule-set:missing", "not found rule-set: missing"},
      {false, "rule-set:missing", "not found rule-set: missing"},
      {true, "rule-set:mixed", ""},
      {false, "rule-set:cnip", ""},
  };
  for (const auto& c : cases) {
    // Stays empty when parsing succeeds, so its text equals the empty string of the accepted rows.
    Error err;
    if (c.domain_list) {
      if (auto r = parseDomain({c.entry}, std::nullopt, "x", Providers()); !r) err = r.error();
    } else {
      if (auto r = parseIPCIDR({c.entry}, nullptr, "x", Providers()); !r) err = r.error();
    }
    EXPECT_EQ(err.Text(), c.error) << c.entry;
  }
}

// The two warnings differ in their last part, "domain rule" against "ip rule", which proves each
// parser passes its own kind.
TEST(MatcherListTest, ClassicalRuleSetWarns) {
  WithFakes fakes;
  log::logtest::LogLines lines;
  ASSERT_TRUE(parseDomain({"rule-set:mixed"}, std::nullopt, "x", Providers()));
  EXPECT_NE(lines.WaitFor("mixed provider is Classical, only matching it contain domain rule"), "");
  ASSERT_TRUE(parseIPCIDR({"rule-set:mixed"}, nullptr, "x", Providers()));
  EXPECT_NE(lines.WaitFor("mixed provider is Classical, only matching it contain ip rule"), "");
}

TEST(MatcherListTest, PlainPrefixesBecomeOneMergedSetPerList) {
  auto list =
      parseIPCIDR({"10.0.0.0/9", "10.128.0.0/9", "192.168.1.0/24", "2001:db8::/32", "10.1.0.0/16"}, nullptr, "x", {});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const auto& set = *list->front();
  for (auto ip : {"10.0.0.0", "10.127.255.255", "10.128.0.0", "10.255.255.255", "192.168.1.9", "2001:db8::5"}) {
    EXPECT_TRUE(set.MatchIp(IP(ip))) << ip;
  }
  for (auto ip : {"9.255.255.255", "11.0.0.0", "192.168.2.1", "2001:db9::1", "::a00:1"}) {
    EXPECT_FALSE(set.MatchIp(IP(ip))) << ip;
  }
  // A default-constructed address belongs to no family and must match nothing.
  EXPECT_FALSE(set.MatchIp(netip::Addr()));

  // An IPv6 range never covers an IPv4 address, whatever its bytes.
  auto v6 = parseIPCIDR({"::/0"}, nullptr, "x", {});
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->front()->MatchIp(IP("1.2.3.4")));
  EXPECT_TRUE(v6->front()->MatchIp(IP("::1")));
}

// The entries fail for different reasons: a length above 32, no length at all, and no address. The
// expected text comes from the prefix parser itself, which shows that the list parser adds nothing
// to it.
TEST(MatcherListTest, AddressEntriesMustBePrefixes) {
  for (auto entry : {"10.0.0.0/33", "10.0.0.1", "nonsense"}) {
    auto list = parseIPCIDR({entry}, nullptr, "x", {});
    ASSERT_FALSE(list) << entry;
    EXPECT_EQ(list.error().Text(), netip::Prefix::Parse(entry).error().Text());
  }
}

// Holds both forms at once. The port-whitelist value would fail if it were read, so a successful
// parse proves that the older keys are ignored. '9000-8000' is reversed on purpose, and the sniff
// keys vary in letter case.
constexpr const char* kSniffer = R"(
enable: true
override-destination: false
parse-pure-ip: false
sniff:
  HTTP:
    ports: [80, 8080-8880]
    override-destination: true
  tls:
    ports: ['443', '9000-8000']
  Quic:
    ports: [443]
sniffing: [tls]
port-whitelist: ['not a port']
force-domain: ['+.v2ex.com']
skip-domain: ['+.push.apple.com', 'rule-set:ads']
skip-src-address: [192.168.0.0/16]
skip-dst-address: ['rule-set:cnip', 10.0.0.0/8]
)";

TEST(SnifferTest, ParsesTheNewForm) {
  WithFakes fakes;
  RawSniffer raw;
  // DecodeSection returns an Error, which is false on success; hence ASSERT_FALSE for a section
  // that must decode.
  ASSERT_FALSE(DecodeSection(kSniffer, raw));
  auto s = parseSniffer(Providers(), raw);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Enable);
  // Not set in the document, so this checks the default carried over from RawSniffer.
  EXPECT_TRUE(s->ForceDnsMapping);
  EXPECT_FALSE(s->ParsePureIp);
  using R = common::utils::Range<std::uint16_t>;
  using T = constant::sniffer::Type;
  // The size is checked before the lookups below, because operator[] would insert a missing type.
  ASSERT_EQ(s->Sniffers.size(), 3u);
  EXPECT_TRUE(s->Sniffers[T(T::kHTTP)].OverrideDest);
  EXPECT_EQ(s->Sniffers[T(T::kHTTP)].Ports, (common::utils::IntRanges<std::uint16_t>{R{80, 80}, R{8080, 8880}}));
  // Without its own override-destination an entry takes the section's.
  EXPECT_FALSE(s->Sniffers[T(T::kTLS)].OverrideDest);
  // The reversed range comes out as 8000 to 9000.
  EXPECT_EQ(s->Sniffers[T(T::kTLS)].Ports, (common::utils::IntRanges<std::uint16_t>{R{443, 443}, R{8000, 9000}}));
  EXPECT_EQ(s->Sniffers[T(T::kQUIC)].Ports, (common::utils::IntRanges<std::uint16_t>{R{443, 443}}));

  ASSERT_EQ(s->ForceDomain.size(), 1u);
  EXPECT_TRUE(s->ForceDomain[0]->MatchDomain("www.v2ex.com"));
  // The rule set is at index 0 although the document names it second, since plain names are
  // gathered at the end.
  ASSERT_EQ(s->SkipDomain.size(), 2u);
  EXPECT_TRUE(s->SkipDomain[0]->MatchDomain("ads.ruleset.test"));
  EXPECT_TRUE(s->SkipDomain[1]->MatchDomain("api.push.apple.com"));
  ASSERT_EQ(s->SkipSrcAddress.size(), 1u);
  EXPECT_TRUE(s->SkipSrcAddress[0]->MatchIp(IP("192.168.3.4")));
  ASSERT_EQ(s->SkipDstAddress.size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<const FakeRuleSet>(s->SkipDstAddress[0])->Adapter(), "sniffer.skip-dst-address");
  EXPECT_TRUE(s->SkipDstAddress[1]->MatchIp(IP("10.9.9.9")));
}

// Neither the entry nor the section sets the override, so the value is the section's default.
TEST(SnifferTest, OverrideDefaultsToTrue) {
  RawSniffer raw;
  ASSERT_FALSE(DecodeSection("sniff: {TLS: {ports: [443]}}", raw));
  auto s = parseSniffer({}, raw);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Sniffers.at(constant::sniffer::Type(constant::sniffer::Type::kTLS)).OverrideDest);
}

// The enable key is needed here: the deprecation warning is logged for an enabled section only.
TEST(SnifferTest, OlderFormUsesSniffingAndPortWhitelistAndWarns) {
  log::logtest::LogLines lines;
  RawSniffer raw;
  ASSERT_FALSE(DecodeSection("{enable: true, sniffing: [tls, Http], port-whitelist: ['80', '443-444']}", raw));
  auto s = parseSniffer({}, raw);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_NE(lines.WaitFor("Deprecated: Use Sniff instead"), "");
  using R = common::utils::Range<std::uint16_t>;
  const common::utils::IntRanges<std::uint16_t> ports{R{80, 80}, R{443, 444}};
  ASSERT_EQ(s->Sniffers.size(), 2u);
  // Both sniffers receive the full shared port list and the section's override value.
  for (constant::sniffer::Type t : {constant::sniffer::Type::kTLS, constant::sniffer::Type::kHTTP}) {
    EXPECT_TRUE(s->Sniffers.at(t).OverrideDest);
    EXPECT_EQ(s->Sniffers.at(t).Ports, ports);
  }
}

// An entry without ports is accepted as well: the default-constructed value still registers the
// TLS sniffer.
TEST(SnifferTest, SniffKeysIgnoreLetterCase) {
  for (auto key : {"tls", "Tls", "TLS"}) {
    RawSniffer raw;
    raw.Sniff[key] = {};
    auto s = parseSniffer({}, raw);
    ASSERT_TRUE(s) << key;
    EXPECT_EQ(s->Sniffers.count(constant::sniffer::Type::kTLS), 1u) << key;
  }
}

// Sniffer names and ports fail with bare errors, while the lists put their key in front.
TEST(SnifferTest, BadSectionsGiveTheirErrors) {
  WithFakes fakes(/*failing_geo=*/true);
  // Taken from the range parser so that the rows do not fix its wording; 70000 exceeds the 16-bit
  // maximum of 65535.
  const std::string bad_range = common::utils::NewUnsignedRangesFromList<std::uint16_t>({"70000"}).error().Text();
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"sniff: {quic2: {}}", "not find the sniffer[quic2]"},
      {"sniffing: [ftp]", "not find the sniffer[ftp]"},
      {"sniff: {tls: {ports: ['70000']}}", bad_range},
      {"{sniffing: [tls], port-whitelist: ['70000']}", bad_range},
      {"force-domain: ['a..b']", "error in force-domain, error:invalid domain"},
      {"skip-domain: ['geosite:cn']", "error in skip-domain, error:no GeoSite here"},
      {"skip-src-address: [nope]", "error in skip-src-address, error:" + netip::Prefix::Parse("nope").error().Text()},
      {"skip-dst-address: ['rule-set:missing']", "error in skip-dst-address, error:not found rule-set: missing"},
  };
  for (const auto& c : cases) {
    RawSniffer raw;
    ASSERT_FALSE(DecodeSection(c.yaml, raw)) << c.yaml;
    auto s = parseSniffer(Providers(), raw);
    ASSERT_FALSE(s) << c.yaml;
    EXPECT_EQ(s.error().Text(), c.error) << c.yaml;
  }
}

// These mistakes are caught while decoding, before parseSniffer runs: a word for a boolean, a list
// for the sniff map, a map for a list, and a bad boolean inside an entry.
TEST(SnifferTest, WrongTypesFailToDecode) {
  for (auto yaml :
       {"enable: maybe", "sniff: [tls]", "force-domain: {a: b}", "sniff: {tls: {override-destination: x}}"}) {
    RawSniffer raw;
    EXPECT_TRUE(DecodeSection(yaml, raw)) << yaml;
  }
}

}  // namespace
}  // namespace harlix::config
