/*
 * Runs the geo rules against test databases and generated list files in a test home folder. The
 * fixture restores the files, the geodata mode and the matcher caches before each test, because
 * all of these outlive a single test. The cases fill a metadata record by hand, run Match to its
 * end, and check the answer and often also what the rule left in the record. Some also wait for
 * the log line that a factory writes.
 */
#include "Harlix/rules/common/geo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Harlix/component/geodata/geodata.h"
#include "Harlix/component/geodata/geodatatest/geodatatest.h"
#include "Harlix/component/geodata/settings.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/log/logtest/log_lines.h"
#include "Harlix/testing/testing.h"

namespace harlix::rules::common {
namespace {

namespace gt = component::geodata::geodatatest;
namespace geodata = component::geodata;
namespace fs = std::filesystem;
using constant::Metadata;
using Codes = std::vector<std::string>;

// The parse result is dereferenced unchecked, so s must be a valid address.
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

// The empty helper is a temporary that lives until the whole expression ends, and the task is run
// to completion within it.
bool Hit(const RulePtr& rule, Metadata& m) { return harlix::testing::RunTask(rule->Match(m, {})).first; }

// kDst forbids resolving and kSrc reads the source address, so neither needs anything from the
// empty helper.
constexpr AddressOptions kDst{false, true}, kSrc{true, false};

// The home folder holds MaxMind's test databases and the generated lists.
class GeoRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gt::WriteLists(gt::TestHome()));
    for (auto [from, to] :
         {std::pair{"GeoIP2-Country-Test.mmdb", "Country.mmdb"}, std::pair{"GeoLite2-ASN-Test.mmdb", "ASN.mmdb"}}) {
      // Overwriting gives each test a full set of databases, including after the ASN test has
      // deleted its file.
      fs::copy_file(gt::MaxMindFile(from), gt::HomeFile(to), fs::copy_options::overwrite_existing);
    }
    component::settings::Engine().SetGeodataMode(false);
    // Without the clears, a matcher loaded from an earlier test's files could still answer.
    geodata::ClearGeoSiteCache();
    geodata::ClearGeoIPCache();
  }
  // The mode is engine-wide; TearDown also runs when a test stops at a failed ASSERT.
  void TearDown() override { component::settings::Engine().SetGeodataMode(false); }
};

// A host mapper whose fake-IP pool's broadcast address is 198.18.255.255.
class BroadcastMapper final : public component::resolver::Enhancer {
 public:
  bool FakeIPEnabled() const override { return true; }
  std::pair<std::string, bool> FindHostByIP(const netip::Addr&) const override { return {"", false}; }
  Error FlushFakeIP() override { return {}; }
  // The one answer that IsLAN depends on; the other overrides only complete the interface.
  bool IsFakeBroadcastIP(const netip::Addr& ip) const override { return ip == IP("198.18.255.255"); }
  bool IsFakeIP(const netip::Addr&) const override { return false; }
  bool MappingEnabled() const override { return false; }
  void StoreFakePoolState() override {}
};

TEST_F(GeoRules, TheInstalledFakeIPPoolsBroadcastAddressIsLAN) {
  auto lan = NewGEOIP("lan", "P", kDst);
  ASSERT_TRUE(lan) << lan.error().Text();
  Metadata broadcast, other;
  broadcast.dst_ip = IP("198.18.255.255");
  // A neighbouring address that is not the broadcast address, to show that the rest of the range
  // does not count as LAN.
  other.dst_ip = IP("198.18.0.1");
  EXPECT_FALSE(Hit(*lan, broadcast)) << "no host mapper installed";
  // The rule was built before this, so the next check also shows that the mapper is consulted at
  // match time.
  component::resolver::DefaultHostMapper.store(std::make_shared<BroadcastMapper>());
  EXPECT_TRUE(Hit(*lan, broadcast));
  EXPECT_FALSE(Hit(*lan, other));
  // The mapper is global and would otherwise affect later tests.
  component::resolver::DefaultHostMapper.store(nullptr);
}

TEST_F(GeoRules, GeoIPFromTheCountryDatabase) {
  // As GeoIP2-Country-Test.json records them.
  struct Case {
    const char* code;
    const char* ip;
    bool want;
    Codes stored;
  };
  // Upper and lower case codes both work. In the second case the lookup stores {"gb"}, "us" is not
  // in it and the rule misses, yet the list stays in the record.
  for (const Case& c : std::vector<Case>{{"GB", "81.2.69.142", true, {"gb"}},
                                         {"us", "81.2.69.142", false, {"gb"}},
                                         {"US", "216.160.83.58", true, {"us"}},
                                         {"se", "89.160.20.112", true, {"se"}},
                                         {"jp", "2001:218::1", true, {"jp"}},
                                         {"gb", "8.8.8.8", false, {}}}) {
    auto rule = NewGEOIP(c.code, "P", kDst);
    ASSERT_TRUE(rule) << rule.error().Text();
    Metadata m;
    m.dst_ip = IP(c.ip);
    EXPECT_EQ(Hit(*rule, m), c.want) << c.code << " " << c.ip;
    ASSERT_TRUE(m.dst_geo_ip) << c.ip;
    EXPECT_EQ(*m.dst_geo_ip, c.stored) << c.ip;
    EXPECT_EQ((*rule)->GetRecodeSize(), 0);  // no list matcher outside geodata mode
    EXPECT_EQ((*rule)->GetIPMatcher().error().Text(), "not geodata mode");
  }
  // A later rule answers from the stored list, not from the database.
  auto us = NewGEOIP("us", "P", kDst);
  Metadata m;
  m.dst_ip = IP("81.2.69.142");
  // Contradicts the database, which gives "gb" for this address, so a hit can only come from the
  // stored list.
  m.dst_geo_ip = std::make_shared<const Codes>(Codes{"us"});
  EXPECT_TRUE(Hit(*us, m));
  // The source side fills only its own list.
  auto src = NewGEOIP("gb", "P", kSrc);
  Metadata s;
  s.src_ip = IP("81.2.69.142");
  EXPECT_TRUE(Hit(*src, s));
  EXPECT_TRUE(s.src_geo_ip && !s.dst_geo_ip);

  auto filter_rule = NewGEOIP("GB", "dns.fallback-filter.geoip", kDst);
  ASSERT_TRUE(filter_rule);
  auto filter = NewDNSFallbackFilter(*filter_rule);
  EXPECT_FALSE(filter->MatchIp(IP("10.0.0.1")));
  EXPECT_FALSE(filter->MatchIp(IP("81.2.69.142")));
  EXPECT_TRUE(filter->MatchIp(IP("216.160.83.58")));
  EXPECT_TRUE(filter->MatchIp(IP("8.8.8.8")));
}

TEST_F(GeoRules, IPASNFromTheASNDatabase) {
  // As GeoLite2-ASN-Test.json records them.
  struct Case {
    const char* payload;
    const char* ip;
    bool want;
    const char* stored;
  };
  for (const Case& c : std::vector<Case>{{"1221", "1.128.0.1", true, "1221 Telstra Pty Ltd"},
                                         {"AS1221", "1.128.0.1", false, "1221 Telstra Pty Ltd"},
                                         {"7018", "12.81.92.9", true, "7018 AT&T Services"},
                                         {"7018", "12.81.96.1", true, "7018 "},
                                         {"237", "2600:6000::1", true, "237 Merit Network Inc."},
                                         {"0", "8.8.8.8", true, "0 "}}) {
    auto rule = NewIPASN(c.payload, "P", kDst);
    ASSERT_TRUE(rule) << rule.error().Text();
    Metadata m;
    m.dst_ip = IP(c.ip);
    EXPECT_EQ(Hit(*rule, m), c.want) << c.payload << " " << c.ip;
    EXPECT_EQ(m.dst_ip_asn, c.stored) << c.ip;
  }
  // SRC-IP-ASN looks at the source and fills only its side.
  auto src = NewIPASN("6939", "P", kSrc);
  ASSERT_TRUE(src);
  Metadata s;
  s.src_ip = IP("2600:7000::1");
  // Belongs to another network, so a rule that read the wrong side would miss.
  s.dst_ip = IP("1.128.0.1");
  EXPECT_TRUE(Hit(*src, s));
  EXPECT_EQ(s.src_ip_asn, "6939 Hurricane Electric, Inc.");
  EXPECT_EQ(s.dst_ip_asn, "");

  // A missing database that cannot be downloaded refuses the rule.
  fs::remove(gt::HomeFile("ASN.mmdb"));
  // Created before the rule so that the message logged during construction is captured.
  log::logtest::LogLines lines;
  auto missing = NewIPASN("1221", "P", kDst);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "can't download ASN.mmdb: geodata download not available");
  EXPECT_NE(lines.WaitFor("can't initial ASN: can't download ASN.mmdb"), "");
}

TEST_F(GeoRules, GeoIPAndGeoSiteFromTheListFiles) {
  // Must be set before the rules are built, because NewGEOIP loads a list matcher only in this
  // mode.
  component::settings::Engine().SetGeodataMode(true);
  log::logtest::LogLines lines;
  auto cn = NewGEOIP("CN", "P", kDst);
  ASSERT_TRUE(cn) << cn.error().Text();
  EXPECT_EQ((*cn)->GetRecodeSize(), 2);
  ASSERT_TRUE((*cn)->GetIPMatcher());
  EXPECT_TRUE((*(*cn)->GetIPMatcher())->MatchIp(IP("2001:db8::7")));
  EXPECT_NE(lines.WaitFor("Finished initial GeoIP rule cn => P, records: 2"), "");
  auto not_cn = NewGEOIP("!cn", "P", kDst);
  ASSERT_TRUE(not_cn);
  Metadata m;
  m.dst_ip = IP("1.2.3.4");
  EXPECT_TRUE(Hit(*cn, m));
  EXPECT_EQ(*m.dst_geo_ip, Codes{"cn"});
  // The record now holds {"cn"}. "!cn" is not in that list, so the rule asks its own matcher,
  // which says no for this address.
  EXPECT_FALSE(Hit(*not_cn, m));
  Metadata other;
  other.dst_ip = IP("8.8.4.4");
  EXPECT_TRUE(Hit(*not_cn, other));
  // In geodata mode an unknown code refuses the rule at construction instead of giving one that
  // never hits.
  auto xx = NewGEOIP("xx", "P", kDst);
  ASSERT_FALSE(xx);
  // rfind with position 0 tests only how the text begins, so the end of the message is left open.
  EXPECT_EQ(xx.error().Text().rfind("[GeoIP] failed to decode geodata file: GeoIP.dat", 0), 0u);

  auto site = NewGEOSITE("cn", "P");
  ASSERT_TRUE(site) << site.error().Text();
  EXPECT_NE(lines.WaitFor("Finished initial GeoSite rule cn => P, records: 4"), "");
  auto ads = NewGEOSITE("category-ads@ads", "P");
  ASSERT_TRUE(ads);
  struct Case {
    const RulePtr* rule;
    const char* host;
    const char* sniffed;
    bool want;
  };
  // In the third case Host is in the list but the sniffed host is not, and the rule misses: Host
  // counts only when nothing was sniffed. With both empty there is no match.
  for (const Case& c : std::vector<Case>{{&*site, "a.example.cn", "", true},
                                         {&*site, "example.org", "full.cn", true},  // the sniffed host first
                                         {&*site, "full.cn", "example.org", false},
                                         {&*site, "", "", false},
                                         {&*ads, "x.ads.example", "", true},
                                         {&*ads, "track.example", "", false}}) {
    Metadata d;
    d.host = c.host;
    d.sniff_host = c.sniffed;
    EXPECT_EQ(Hit(*c.rule, d), c.want) << c.host << " " << c.sniffed;
  }
  auto bad = NewGEOSITE("xx", "P");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "load GeoSite data error, failed to decode geodata file: GeoSite.dat, base error: list xx not found in "
            "GeoSite.dat");

  // A list file replaced (and the caches cleared, as the updater does)
  // takes effect for rules built before; a list that lost the entry
  // answers no match.
  gt::WriteAll(gt::HomeFile("GeoSite.dat"), gt::ReadAll(gt::HomeFile("nocn-site.dat")));
  Metadata d;
  d.host = "a.example.cn";
  EXPECT_TRUE(Hit(*site, d));  // the matcher in hand until the caches are cleared
  geodata::ClearGeoSiteCache();
  // The clear changed the generation, so the rule loads "cn" again; the new file lacks it, and the
  // failed load counts as no match.
  EXPECT_FALSE(Hit(*site, d));
}

}  // namespace
}  // namespace harlix::rules::common
