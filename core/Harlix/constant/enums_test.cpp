/*
 * Pins the numbers and texts of the engine's enumerations together. The name tables are indexed by
 * value, so a constant or name moved out of place would change texts without a compile error. A
 * shared helper checks String() across a table and just beyond both ends; the other tests cover
 * the parsers with their error texts, the JSON form, and the text of a proxy chain.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Harlix/constant/adapter_type.h"
#include "Harlix/constant/chain.h"
#include "Harlix/constant/dns.h"
#include "Harlix/constant/metadata.h"
#include "Harlix/constant/rule_type.h"
#include "Harlix/constant/tun.h"

namespace harlix::constant {
namespace {

// Checks names[i] is the text of value i, and `other` for out-of-range values.
template <class E>
void ExpectNames(const std::vector<std::string>& names, const std::string& other) {
  // The list has to be in order of value and complete: with three NetWork names, value 3 must
  // already give the fallback, so a constant added without extending the list here fails.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(E(static_cast<int>(i)).String(), names[i]);
  EXPECT_EQ(E(static_cast<int>(names.size())).String(), other);
  EXPECT_EQ(E(-1).String(), other);
}

TEST(EnumTest, TextForms) {
  ExpectNames<NetWork>({"tcp", "udp", "all"}, "invalid");
  EXPECT_EQ(NetWork(NetWork::kInvalid).String(), "invalid");
  // 255 lies far beyond the three-name table, so "invalid" comes from the fallback and not from an
  // entry.
  EXPECT_EQ(static_cast<int>(NetWork::kInvalid), 255);
  ExpectNames<Type>({"HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Vmess", "Vless", "Redir", "TProxy", "Trojan",
                     "Tunnel", "Tun", "Tuic", "Hysteria2", "AnyTLS", "Mieru", "Inner"},
                    "Unknown");
  ExpectNames<AdapterType>(
      {"Direct",  "Reject",      "RejectDrop",  "Compatible",   "Pass",  "Dns",    "Relay", "Selector", "Fallback",
       "URLTest", "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell", "Socks5", "Http",  "Vmess",    "Vless",
       "Trojan",  "Hysteria",    "Hysteria2",   "WireGuard",    "Tuic",  "Ssh",    "Mieru", "AnyTLS"},
      "Unknown");
  ExpectNames<DNSMode>({"normal", "fake-ip", "redir-host", "hosts"}, "unknown");
  // The fallback equals the text of value 0, so an out-of-range preference reads the same as
  // "dual".
  ExpectNames<DNSPrefer>({"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"}, "dual");
  ExpectNames<FilterMode>({"blacklist", "whitelist"}, "unknown");
  ExpectNames<TUNStack>({"gVisor", "System", "Mixed"}, "unknown");
  ExpectNames<RuleType>({"Domain",
                         "DomainSuffix",
                         "DomainKeyword",
                         "DomainRegex",
                         "DomainWildcard",
                         "GeoSite",
                         "GeoIP",
                         "SrcGeoIP",
                         "IPASN",
                         "SrcIPASN",
                         "IPCIDR",
                         "SrcIPCIDR",
                         "IPSuffix",
                         "SrcIPSuffix",
                         "SrcPort",
                         "DstPort",
                         "InPort",
                         "DSCP",
                         "InUser",
                         "InName",
                         "InType",
                         "ProcessName",
                         "ProcessPath",
                         "ProcessNameRegex",
                         "ProcessPathRegex",
                         "RuleSet",
                         "Network",
                         "Uid",
                         "SubRules",
                         "Match",
                         "AND",
                         "OR",
                         "NOT"},
                        "Unknown");
  // Ties the last constant to the last of the 33 names; a rule type inserted before it has to be
  // added to the list as well.
  EXPECT_EQ(static_cast<int>(RuleType::kNOT), 32);
}

TEST(EnumTest, ParseType) {
  // Parsing takes upper-case forms that differ from the String() texts: "SOCKS4" gives value 2,
  // whose text is "Socks4". The position in this list is the expected value.
  const char* forms[] = {"HTTP",   "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "VMESS",  "VLESS", "REDIR", "TPROXY",
                         "TROJAN", "TUNNEL", "TUN",    "TUIC",   "HYSTERIA2",   "ANYTLS", "MIERU", "INNER"};
  for (int i = 0; i < 17; ++i) {
    auto t = ParseType(forms[i]);
    ASSERT_TRUE(t.has_value()) << forms[i];
    EXPECT_EQ(t->value, i);
  }
  // Matching is exact, so the display form "Hysteria2", lower case and a leading space all fail.
  // The error repeats the rejected text unchanged, even when it is empty.
  for (const char* bad : {"Hysteria2", "http", "Http", "", "UNKNOWN", " HTTP"}) {
    auto t = ParseType(bad);
    ASSERT_FALSE(t.has_value()) << bad;
    EXPECT_EQ(t.error().Text(), std::string("unknown type: ") + bad);
  }
}

TEST(EnumTest, ParseModes) {
  // Each text goes to all three parsers, so a row also shows that the other two refuse it. "hosts"
  // is refused everywhere although DNSMode has a value with that text.
  struct Case {
    std::string text;
    int dns_mode;     // -1: "invalid mode"
    int filter_mode;  // -1: "invalid mode"
    int tun_stack;    // -1: "invalid tun stack"
  } cases[] = {
      {"normal", 0, -1, -1}, {"FAKE-IP", 1, -1, -1},   {"Redir-Host", 2, -1, -1}, {"hosts", -1, -1, -1},
      {"", -1, -1, -1},      {"blacklist", -1, 0, -1}, {"WhiteList", -1, 1, -1},  {"gvisor", -1, -1, 0},
      {"gVisor", -1, -1, 0}, {"SYSTEM", -1, -1, 1},    {"MIXED", -1, -1, 2},      {"mixed ", -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDNSMode(c.text);
    auto f = ParseFilterMode(c.text);
    auto t = ParseTUNStack(c.text);
    if (c.dns_mode < 0) {
      EXPECT_EQ(d.error().Text(), "invalid mode");
    } else {
      EXPECT_EQ(d->value, c.dns_mode);
    }
    if (c.filter_mode < 0) {
      EXPECT_EQ(f.error().Text(), "invalid mode");
    } else {
      EXPECT_EQ(f->value, c.filter_mode);
    }
    if (c.tun_stack < 0) {
      EXPECT_EQ(t.error().Text(), "invalid tun stack");
    } else {
      EXPECT_EQ(t->value, c.tun_stack);
    }
  }
  // Parsing ignores letter case, but the text comes back in the table's spelling.
  EXPECT_EQ(ParseTUNStack("MIXED")->String(), "Mixed");
  EXPECT_EQ(ParseDNSMode("Fake-IP")->String(), "fake-ip");
}

// This conversion has no error result: wrong case ("IPV4"), an empty text and an unknown word all
// become kDualStack.
TEST(EnumTest, NewDNSPreferIsExact) {
  struct Case {
    std::string text;
    DNSPrefer want;
  } cases[] = {{"dual", DNSPrefer::kDualStack},
               {"ipv4", DNSPrefer::kIPv4Only},
               {"ipv6", DNSPrefer::kIPv6Only},
               {"ipv4-prefer", DNSPrefer::kIPv4Prefer},
               {"ipv6-prefer", DNSPrefer::kIPv6Prefer},
               {"IPV4", DNSPrefer::kDualStack},
               {"", DNSPrefer::kDualStack},
               {"ipv5", DNSPrefer::kDualStack}};
  for (const auto& c : cases) EXPECT_EQ(NewDNSPrefer(c.text), c.want) << c.text;
}

TEST(EnumTest, JSONForms) {
  // The values are written through IntEnum's to_json, hence as texts. nlohmann::json sorts its
  // keys, which is why the expected dump runs d, f, n, s, t, x. NetWork(7) shows that an unnamed
  // value still serialises.
  nlohmann::json j = {{"n", NetWork(NetWork::kUDP)},      {"t", Type(Type::kSOCKS5)},
                      {"d", DNSMode(DNSMode::kMapping)},  {"f", FilterMode(FilterMode::kWhiteList)},
                      {"s", TUNStack(TUNStack::kSystem)}, {"x", NetWork(7)}};
  EXPECT_EQ(j.dump(), R"({"d":"redir-host","f":"whitelist","n":"udp","s":"System","t":"Socks5","x":"invalid"})");
}

// A chain's last element is printed first and its first element in brackets; those between are
// left out, so p1, g1, g2 gives "g2[p1]".
TEST(ChainTest, TextForm) {
  EXPECT_EQ(Chain{}.String(), "");
  EXPECT_EQ((Chain{"p1"}).String(), "p1");
  EXPECT_EQ((Chain{"p1", "g1"}).String(), "g1[p1]");
  EXPECT_EQ((Chain{"p1", "g1", "g2"}).String(), "g2[p1]");
}

}  // namespace
}  // namespace harlix::constant
