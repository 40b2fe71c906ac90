/*
 * Checks how DNS settings text becomes server lists, policies and whole parsed sections. The first
 * tests call the small parsers directly; the later ones usually decode YAML into a RawDNS, hand
 * that to parseDNS and read the result. The decode step is asserted on its own, so a failure shows
 * which of the two stages went wrong. Tests that need geodata hold a WithFakes while they run, and
 * rule providers come from Providers(). The tables of bad input compare the whole error text, so
 * rewording a message means changing the table too.
 */
#include "Harlix/config/dns.h"

#include <gtest/gtest.h>

#include "Harlix/config/sections_test_util.h"
#include "Harlix/log/logtest/log_lines.h"

namespace harlix::config {
namespace {

using testing::DecodeSection;
using testing::Providers;
using testing::WithFakes;

// Dereferences the parse result without testing it, so it is meant for literals known to parse.
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

// Each text is parsed alone with respect_rules off and prefer_h3 on. That way a server without a
// proxy keeps an empty ProxyName, and PreferH3 is seen to be set for each kind of server, not just
// the HTTPS ones.
TEST(NameServerTest, ServerTextsInEveryForm) {
  struct Case {
    std::string text, net, addr, proxy;
    dns::Params params;
  };
  // A missing port is filled in by scheme: 53 for plain servers, 853 for tls and quic, 443 for
  // https, 80 for http. An http URL gets the net "https" too, but its Addr keeps the http scheme.
  // The URL query is dropped, while the fragment is split at "&": a piece with "=" is a parameter,
  // cut at its first "=", so "key=a=b" gives key and "a=b". A piece without "=" is the proxy name
  // and the last one wins, so "first&second" leaves "second".
  const Case cases[] = {
      {"192.0.2.1", "", "192.0.2.1:53", "", {}},
      {"2001:db8::1", "", "[2001:db8::1]:53", "", {}},
      {"[2001:db8::1]:5353", "", "[2001:db8::1]:5353", "", {}},
      {"dns.example:5353", "", "dns.example:5353", "", {}},
      {"udp://192.0.2.1#ecs=192.0.2.0/24&disable-ipv6=true",
       "",
       "192.0.2.1:53",
       "",
       {{"ecs", "192.0.2.0/24"}, {"disable-ipv6", "true"}}},
      {"tcp://192.0.2.1:5353", "tcp", "192.0.2.1:5353", "", {}},
      {"tls://192.0.2.1", "tcp-tls", "192.0.2.1:853", "", {}},
      {"https://dns.example:8443/dns-query?name=x#proxyA&key=a=b",
       "https",
       "https://dns.example:8443/dns-query",
       "proxyA",
       {{"key", "a=b"}}},
      {"https://user:pw@[2001:db8::1]/q", "https", "https://user:pw@[2001:db8::1]:443/q", "", {}},
      {"http://192.0.2.1/dns-query", "https", "http://192.0.2.1:80/dns-query", "", {}},
      {"quic://dns.example", "quic", "dns.example:853", "", {}},
      {"dhcp://en0", "dhcp", "en0", "", {}},
      {"dhcp://system", "system", "", "", {}},
      {"system", "system", "", "", {}},
      {"rcode://success", "rcode", "success", "", {}},
      {"tls://dns.example#my%20proxy&h3=true", "tcp-tls", "dns.example:853", "my proxy", {{"h3", "true"}}},
      {"1.1.1.1#first&second", "", "1.1.1.1:53", "second", {}},
  };
  for (const auto& c : cases) {
    auto list = parseNameServer({c.text}, false, true);
    // A fatal assertion, because the lines below read the list; it ends the whole loop at the
    // first text that fails to parse.
    ASSERT_TRUE(list) << c.text << ": " << list.error().Text();
    ASSERT_EQ(list->size(), 1u) << c.text;
    const auto& ns = list->front();
    EXPECT_EQ(ns.Net, c.net) << c.text;
    EXPECT_EQ(ns.Addr, c.addr) << c.text;
    EXPECT_EQ(ns.ProxyName, c.proxy) << c.text;
    EXPECT_EQ(ns.Params, c.params) << c.text;
    EXPECT_TRUE(ns.PreferH3) << c.text;
    // Parsing records the proxy by name only and leaves the adapter unset.
    EXPECT_FALSE(ns.ProxyAdapter) << c.text;
  }
}

TEST(NameServerTest, BadServersNameTheirIndex) {
  struct Case {
    std::vector<std::string> servers;
    std::string error;
  };
  const Case cases[] = {
      {{"sdns://AQMAAAAAAAAAETk0"}, "DNS NameServer[0] unsupport scheme: sdns"},
      {{"1.1.1.1", "rcode://ok"}, "DNS NameServer[1] format error: unsupported RCode type: ok"},
      {{"tls://[2001:db8::1"}, "DNS NameServer[0] format error: parse \"tls://[2001:db8::1\": missing ']' in host"},
      {{"udp://a:b:c"}, "DNS NameServer[0] format error: parse \"udp://a:b:c\": invalid port \":c\" after host"},
      {{"tcp://[2001:db8::1]x"},
       "DNS NameServer[0] format error: parse \"tcp://[2001:db8::1]x\": invalid port \"x\" after host"},
      {{"udp://1.1.1.1#%zz"},
       "DNS NameServer[0] format error: parse \"udp://1.1.1.1#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto list = parseNameServer(c.servers, false, false);
    ASSERT_FALSE(list) << c.servers.back();
    EXPECT_EQ(list.error().Text(), c.error);
  }
}

TEST(NameServerTest, EqualServersAreKeptOnceAndRespectRulesAddsRules) {
  auto list = parseNameServer({"1.1.1.1", "udp://1.1.1.1:53", "1.1.1.1#DIRECT", "1.1.1.1"}, true, false);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ProxyName, "RULES");
  EXPECT_EQ((*list)[1].ProxyName, "DIRECT");
}

// A port already present wins over the default, and brackets around an IPv6 host are not doubled.
// Several colons without brackets are refused, because host and port cannot be told apart.
TEST(NameServerTest, HostWithDefaultPort) {
  EXPECT_EQ(*hostWithDefaultPort("example.com", "53"), "example.com:53");
  EXPECT_EQ(*hostWithDefaultPort("example.com:99", "53"), "example.com:99");
  EXPECT_EQ(*hostWithDefaultPort("[::1]", "853"), "[::1]:853");
  EXPECT_EQ(hostWithDefaultPort("a:b:c", "53").error().Text(), "address a:b:c: too many colons in address");
}

// Five keys give seven entries: one for the plain domain, two for the comma-separated domains, two
// for "geosite:cn,private", and one each for GEOSITE:CN and the rule set. The upper-case key shows
// that the prefix is recognised in either case.
TEST(NameServerPolicyTest, KeysSplitIntoEntriesSharingTheirServers) {
  WithFakes fakes;
  auto doc = testing::FromYAML(R"(
'www.example.com': 192.0.2.1
'+.corp.example,intranet.test': ['tcp://10.0.0.53', system]
'geosite:cn,private': tls://192.0.2.2
'GEOSITE:CN': 192.0.2.3
'rule-set:ads': rcode://refused
)");
  auto policies = parseNameServerPolicy(doc.AsMap(), Providers(), false, false);
  ASSERT_TRUE(policies) << policies.error().Text();
  ASSERT_EQ(policies->size(), 7u);
  const auto& p = *policies;
  EXPECT_EQ(p[0].Domain, "www.example.com");
  EXPECT_FALSE(p[0].Matcher);
  EXPECT_EQ(p[1].Domain, "+.corp.example");
  EXPECT_EQ(p[2].Domain, "intranet.test");
  // Both halves of the split key carry the full server list; one server is checked through p[1]
  // and the other through p[2].
  ASSERT_EQ(p[1].NameServers.size(), 2u);
  EXPECT_EQ(p[1].NameServers[0].Addr, "10.0.0.53:53");
  EXPECT_EQ(p[2].NameServers[1].Net, "system");
  // Geosite and rule-set entries are matched through Matcher and leave Domain empty, the reverse
  // of the plain domain in p[0].
  for (int i : {3, 4, 5, 6}) {
    EXPECT_EQ(p[i].Domain, "") << i;
    ASSERT_TRUE(p[i].Matcher) << i;
  }
  EXPECT_TRUE(p[3].Matcher->MatchDomain("site-cn.test"));
  EXPECT_TRUE(p[4].Matcher->MatchDomain("site-private.test"));
  EXPECT_TRUE(p[6].Matcher->MatchDomain("ads.ruleset.test"));
  EXPECT_EQ(p[6].NameServers.front().Addr, "refused");
  // GEOSITE:CN keeps the list name as written.
  EXPECT_EQ(fakes.geo->codes, (std::vector<std::string>{"cn", "private", "CN"}));
}

// Sets nearly the whole section at once. use-hosts and ipv6-timeout are left out, so the test
// reads their defaults, and geoip is off, so the IP fallback filter comes from the ipcidr list
// alone.
constexpr const char* kFakeIPSection = R"(
enable: true
ipv6: true
listen: 127.0.0.1:1053
enhanced-mode: fake-ip
fake-ip-range: 198.18.0.1/16
fake-ip-range6: fdfe:dcba:9876::1/64
fake-ip-filter: ['*.lan', '+.local', 'rule-set:private']
fake-ip-filter-mode: whitelist
use-system-hosts: false
default-nameserver: [223.5.5.5, 'tls://1.12.12.12', 'https://[2001:db8::53]/dns-query', system]
nameserver: ['https://dns.example/dns-query#PROXY', 'tls://dns2.example', 192.0.2.53]
fallback: ['tls://fallback.example', 8.8.8.8]
fallback-filter:
  geoip: false
  ipcidr: [240.0.0.0/4, 0.0.0.0/32]
  domain: ['+.google.com', 'example.org']
nameserver-policy:
  'www.example.com': 192.0.2.1
  'rule-set:ads': rcode://refused
proxy-server-nameserver: [https://doh.example/dns-query]
direct-nameserver: [system]
direct-nameserver-follow-policy: true
cache-algorithm: arc
cache-max-size: 2048
)";

// Follows one section from YAML through parseDNS to ResolverConfig. The expected sizes and
// addresses are tied to the entries of kFakeIPSection, so the two have to be changed together.
TEST(DNSTest, FakeIPSectionWithFallbackFiltersAndPolicies) {
  WithFakes fakes;
  RawDNS raw;
  ASSERT_FALSE(DecodeSection(kFakeIPSection, raw));
  auto d = parseDNS(raw, Providers(), false);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(d->Enable);
  EXPECT_TRUE(d->IPv6);
  EXPECT_EQ(d->IPv6Timeout, 100u);
  EXPECT_TRUE(d->UseHosts);
  EXPECT_FALSE(d->UseSystemHosts);
  EXPECT_EQ(d->Listen, "127.0.0.1:1053");
  EXPECT_EQ(d->EnhancedMode, constant::DNSMode::kFakeIP);
  ASSERT_EQ(d->NameServer.size(), 3u);
  EXPECT_EQ(d->NameServer[0].ProxyName, "PROXY");
  EXPECT_EQ(d->NameServer[1].Addr, "dns2.example:853");
  ASSERT_EQ(d->DefaultNameserver.size(), 4u);
  // An IPv6 host in a URL keeps its brackets when the default port 443 is added.
  EXPECT_EQ(d->DefaultNameserver[2].Addr, "https://[2001:db8::53]:443/dns-query");
  ASSERT_EQ(d->Fallback.size(), 2u);
  ASSERT_EQ(d->NameServerPolicy.size(), 2u);
  ASSERT_EQ(d->ProxyServerNameserver.size(), 1u);
  ASSERT_EQ(d->DirectNameServer.size(), 1u);
  EXPECT_TRUE(d->DirectFollowPolicy);
  EXPECT_EQ(d->CacheAlgorithm, "arc");
  EXPECT_EQ(d->CacheMaxSize, 2048);

  ASSERT_TRUE(d->FakeIPPool);
  EXPECT_EQ(d->FakeIPPool->IPNet().String(), "198.18.0.1/16");
  ASSERT_TRUE(d->FakeIPPool6);
  EXPECT_EQ(d->FakeIPRange6.String(), "fdfe:dcba:9876::1/64");
  ASSERT_TRUE(d->FakeIPSkipper);
  EXPECT_EQ(d->FakeIPSkipper->Mode, constant::FilterMode::kWhiteList);
  // A whitelist skips every name its matchers do not match.
  EXPECT_FALSE(d->FakeIPSkipper->ShouldSkipped("printer.lan"));
  EXPECT_FALSE(d->FakeIPSkipper->ShouldSkipped("a.b.local"));
  EXPECT_FALSE(d->FakeIPSkipper->ShouldSkipped("private.ruleset.test"));
  EXPECT_TRUE(d->FakeIPSkipper->ShouldSkipped("www.example.com"));

  ASSERT_EQ(d->FallbackIPFilter.size(), 1u);
  EXPECT_TRUE(d->FallbackIPFilter[0]->MatchIp(IP("240.1.2.3")));
  EXPECT_TRUE(d->FallbackIPFilter[0]->MatchIp(IP("0.0.0.0")));
  EXPECT_FALSE(d->FallbackIPFilter[0]->MatchIp(IP("1.2.3.4")));
  // The domain list is one matcher as well. "+.google.com" covers the name itself and its
  // subdomains, whereas "example.org" covers only the exact name.
  ASSERT_EQ(d->FallbackDomainFilter.size(), 1u);
  EXPECT_TRUE(d->FallbackDomainFilter[0]->MatchDomain("google.com"));
  EXPECT_TRUE(d->FallbackDomainFilter[0]->MatchDomain("www.google.com"));
  EXPECT_TRUE(d->FallbackDomainFilter[0]->MatchDomain("example.org"));
  EXPECT_FALSE(d->FallbackDomainFilter[0]->MatchDomain("www.example.org"));

  // The resolver's config has its own field names: NameServer arrives as Main, DefaultNameserver
  // as Default, DirectNameServer as DirectServer. Sizes are enough here, as the entries were
  // checked above.
  const dns::Config rc = d->ResolverConfig();
  EXPECT_EQ(rc.Main.size(), 3u);
  EXPECT_EQ(rc.Default.size(), 4u);
  EXPECT_EQ(rc.ProxyServer.size(), 1u);
  EXPECT_EQ(rc.DirectServer.size(), 1u);
  EXPECT_TRUE(rc.DirectFollowPolicy);
  EXPECT_EQ(rc.Policy.size(), 2u);
  EXPECT_EQ(rc.FallbackIPFilter.size(), 1u);
  EXPECT_EQ(rc.CacheMaxSize, 2048);
}

// Parses an untouched RawDNS, with no YAML and no rule providers. The default mode is mapping, so
// the IPv4 range is parsed but neither a pool nor a skipper is made. The IP fallback filter stays
// empty as well, and no geodata fakes are needed.
TEST(DNSTest, DefaultsParseWithoutPools) {
  RawDNS raw;
  auto d = parseDNS(raw, {}, false);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_FALSE(d->Enable);
  EXPECT_EQ(d->NameServer.size(), 2u);
  EXPECT_EQ(d->DefaultNameserver.size(), 4u);
  EXPECT_EQ(d->EnhancedMode, constant::DNSMode::kMapping);
  EXPECT_EQ(d->FakeIPRange.String(), "198.18.0.1/16");
  EXPECT_FALSE(d->FakeIPRange6.IsValid());
  EXPECT_FALSE(d->FakeIPPool);
  EXPECT_FALSE(d->FakeIPSkipper);
  EXPECT_TRUE(d->FallbackIPFilter.empty());
}

// Decoding must leave the fields a section does not name at their defaults. If the server lists
// were emptied instead, parseDNS would refuse this enabled section for having no nameserver.
TEST(DNSTest, EnableOnlyKeepsDefaultServers) {
  RawDNS raw;
  ASSERT_FALSE(DecodeSection("enable: true", raw));
  EXPECT_EQ(raw.NameServer, RawDNS().NameServer);
  EXPECT_EQ(raw.DefaultNameserver.size(), 4u);
  EXPECT_TRUE(parseDNS(raw, {}, false));
}

// The main, fallback and policy servers go through the rules; the proxy-server, direct and default
// ones do not. Turning geoip off keeps this test free of geodata, since a fallback list would
// otherwise load a GeoIP filter.
TEST(DNSTest, RespectRulesGivesRulesOnlyToMainLists) {
  RawDNS raw;
  ASSERT_FALSE(DecodeSection(R"(
respect-rules: true
nameserver: [192.0.2.1]
fallback: [192.0.2.2]
fallback-filter: {geoip: false}
proxy-server-nameserver: [192.0.2.3]
direct-nameserver: [192.0.2.4]
nameserver-policy: {'a.example': 192.0.2.5}
)",
                             raw));
  auto d = parseDNS(raw, {}, false);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->NameServer[0].ProxyName, "RULES");
  EXPECT_EQ(d->Fallback[0].ProxyName, "RULES");
  EXPECT_EQ(d->NameServerPolicy[0].NameServers[0].ProxyName, "RULES");
  EXPECT_EQ(d->ProxyServerNameserver[0].ProxyName, "");
  EXPECT_EQ(d->DirectNameServer[0].ProxyName, "");
  EXPECT_EQ(d->DefaultNameserver[0].ProxyName, "");
}

// Runs with geodata that fails to load, so the GeoIP and GeoSite errors can be seen. Each YAML
// text decodes properly and is turned down by parseDNS.
TEST(DNSTest, BadSectionsGiveTheirErrors) {
  WithFakes fakes(/*failing_geo=*/true);
  // Takes the expected text from the prefix parser itself, so these cases follow its wording.
  auto prefix_error = [](const char* s) { return netip::Prefix::Parse(s).error().Text(); };
  struct Case {
    std::string yaml;
    std::string error;
  };
  // Most faults are reported with the section disabled, but the empty nameserver list needs
  // enable: true. Setting fake-ip-range to '' clears the default range, and with no IPv6 range
  // either, fake-ip mode has nothing to hand out. The fallback cases with geoip: false get past
  // the failing GeoIP load to reach the entry under test. The set "cnip" does exist but holds IP
  // ranges, so it fails by type, while "missing" fails by name.
  const Case cases[] = {
      {"{enable: true, nameserver: []}", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"respect-rules: true",
       "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty"},
      {"default-nameserver: []", "default nameserver should have at least one nameserver"},
      {"default-nameserver: ['https://dns.google/dns-query']", "default nameserver should be pure IP"},
      {"default-nameserver: ['dns.example']", "default nameserver should be pure IP"},
      {"default-nameserver: ['dhcp://en0']", "default nameserver should be pure IP"},
      {"fake-ip-range: '2001:db8::/64'", "dns.fake-ip-range must be a IPv4 prefix"},
      {"fake-ip-range6: 10.0.0.0/8", "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"fake-ip-range: nonsense", prefix_error("nonsense")},
      {"{enhanced-mode: fake-ip, fake-ip-range: ''}",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"{enhanced-mode: fake-ip, fake-ip-range: 198.18.0.0/30}", "ipnet don't have valid ip"},
      {"{enhanced-mode: fake-ip, fake-ip-filter: ['a..b']}", "invalid domain"},
      {"nameserver: ['sdns://x']", "DNS NameServer[0] unsupport scheme: sdns"},
      {"direct-nameserver: ['1.1.1.1', 'rcode://nope']",
       "DNS NameServer[1] format error: unsupported RCode type: nope"},
      {"fallback: [8.8.8.8]", "load GeoIP dns fallback filter error, no GeoIP here"},
      {"{fallback: [8.8.8.8], fallback-filter: {geoip: false, ipcidr: [240.0.0.0/4, bad]}}",
       "DNS FallbackIP[1] format error: " + prefix_error("bad")},
      {"{fallback: [8.8.8.8], fallback-filter: {geoip: false, domain: ['a..b']}}",
       "DNS FallbackDomain[0] format error: invalid domain"},
      {"{fallback: [8.8.8.8], fallback-filter: {geoip: false, geosite: [cn]}}",
       "DNS FallbackGeosite[0] format error: no GeoSite here"},
      {"nameserver-policy: {'bad..domain': 1.1.1.1}", "DNS ResoverRule invalid domain: bad..domain"},
      {"nameserver-policy: {'a.example': {x: 1}}", "value format error, must be string or array"},
      {"nameserver-policy: {'rule-set:missing': 1.1.1.1}", "not found rule-set: missing"},
      {"nameserver-policy: {'rule-set:cnip': 1.1.1.1}", "rule provider type error, except domain,actual IPCIDR"},
      {"nameserver-policy: {'geosite:cn': 1.1.1.1}", "no GeoSite here"},
      {"nameserver-policy: {'a.example': ['sdns://x']}", "DNS NameServer[0] unsupport scheme: sdns"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so settings decoded in one round cannot reach the next.
    RawDNS raw;
    ASSERT_FALSE(DecodeSection(c.yaml, raw)) << c.yaml;
    auto d = parseDNS(raw, Providers(), false);
    ASSERT_FALSE(d) << c.yaml;
    EXPECT_EQ(d.error().Text(), c.error) << c.yaml;
  }
}

TEST(DNSTest, DeprecatedGeositeFallbackFilterWarns) {
  WithFakes fakes;
  log::logtest::LogLines lines;
  RawDNS raw;
  ASSERT_FALSE(DecodeSection("{fallback: [8.8.8.8], fallback-filter: {geoip-code: cn, geosite: [gfw]}}", raw));
  auto d = parseDNS(raw, Providers(), false);
  ASSERT_TRUE(d) << d.error().Text();
  // An empty string from WaitFor means that no such log line was seen.
  EXPECT_NE(lines.WaitFor("replace fallback-filter.geosite with nameserver-policy"), "");
  ASSERT_EQ(d->FallbackIPFilter.size(), 1u);
  // The GeoIP filter matches addresses outside the country, never LAN ones.
  EXPECT_FALSE(d->FallbackIPFilter[0]->MatchIp(IP("198.51.100.1")));
  EXPECT_TRUE(d->FallbackIPFilter[0]->MatchIp(IP("203.0.113.1")));
  EXPECT_FALSE(d->FallbackIPFilter[0]->MatchIp(IP("192.168.1.1")));
  // The geosite list still takes effect besides giving the warning: "gfw" becomes a domain
  // matcher.
  ASSERT_EQ(d->FallbackDomainFilter.size(), 1u);
  EXPECT_TRUE(d->FallbackDomainFilter[0]->MatchDomain("site-gfw.test"));
}

// Only decoding is checked: a bare number is taken as the count, with no unit needed.
TEST(DNSTest, IPv6TimeoutTakesAPlainNumber) {
  RawDNS raw;
  Error e = DecodeSection("ipv6-timeout: 250", raw);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(raw.IPv6Timeout, 250u);
}

// These texts already fail while decoding, before parseDNS could see them: unknown mode names, a
// negative or non-numeric time-out, a map where a list belongs and a list where a map belongs.
TEST(DNSTest, WrongTypesFailToDecode) {
  for (auto yaml : {"ipv6-timeout: soon", "ipv6-timeout: -1", "enhanced-mode: hosts", "fake-ip-filter-mode: greylist",
                    "nameserver: {a: b}", "fallback-filter: [x]"}) {
    RawDNS raw;
    // An Error is true when it holds a failure, so EXPECT_TRUE here asks for the decode to fail.
    EXPECT_TRUE(DecodeSection(yaml, raw)) << yaml;
  }
  RawDNS raw;
  Error e = DecodeSection("enhanced-mode: hosts", raw);
  EXPECT_NE(e.Text().find("invalid mode"), std::string::npos) << e.Text();
}

}  // namespace
}  // namespace harlix::config
