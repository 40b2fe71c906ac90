/*
 * Runs whole documents through the parser and inspects the resulting Config. The good documents,
 * some inline and some from test data files, cover the built-in defaults, the links between
 * proxies, groups, rules and hosts, and the release of rules that refer to each other. A long
 * table of bad documents checks the exact error texts and that the general settings in force stay
 * as they were. Some tests change process-wide state, such as an environment variable or the
 * general settings, so the order of steps within them matters.
 */
#include "Harlix/config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Harlix/config/config_test_util.h"
#include "Harlix/config/running_general.h"
#include "Harlix/constant/adapter_type.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/path.h"
#include "Harlix/constant/rule_type.h"
#include "Harlix/rules/provider/rule_set.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/state.h"

namespace harlix::config {
namespace {

using testing::ExpectGolden;
using testing::ReadTestData;

// Keeps the order of the list, which the tests of the "default" provider rely on.
std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& proxies) {
  std::vector<std::string> out;
  for (const auto& p : proxies) out.push_back(p->Name());
  return out;
}

// Returns the names in the table's own iteration order; the test below expects them sorted.
std::vector<std::string> Keys(const Proxies& proxies) {
  std::vector<std::string> out;
  for (const auto& [k, v] : proxies) out.push_back(k);
  return out;
}

TEST(Parse, EmptyDocumentGivesTheBuiltIns) {
  auto cfg = Parse("");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // An empty document is valid. The six entries here come from the parser itself, GLOBAL being a
  // selector like one a document could define.
  EXPECT_EQ(Keys(cfg->Proxies),
            (std::vector<std::string>{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "REJECT", "REJECT-DROP"}));
  EXPECT_EQ(cfg->Proxies.at("REJECT-DROP")->Type(), constant::AdapterType::kRejectDrop);
  EXPECT_EQ(cfg->Proxies.at("GLOBAL")->Type(), constant::AdapterType::kSelector);
  ASSERT_EQ(cfg->Providers.size(), 1u);
  // The "default" provider is narrower than the proxy table: of the built-ins it lists only DIRECT
  // and REJECT.
  EXPECT_EQ(Names(cfg->Providers.at("default")->Proxies()), (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_TRUE(cfg->Rules.empty());
  component::resolver::Hosts hosts(cfg->Hosts);
  // "localhost" is found although the document has no hosts section.
  auto [localhost, found] = hosts.Search("localhost", false);
  ASSERT_TRUE(found);
  EXPECT_EQ(localhost->IPs[0].String(), "127.0.0.1");
  ASSERT_EQ(cfg->General.Tun.Inet4Address.size(), 1u);
  // The address comes from the default fake-IP range, shortened to a /30 for the TUN device.
  EXPECT_EQ(cfg->General.Tun.Inet4Address[0].String(), "198.18.0.1/30");
  EXPECT_FALSE(cfg->General.TuicServer.Enable);
}

TEST(Parse, ProxiesRulesSubRulesHostsAndTunnels) {
  auto raw = UnmarshalRawConfig(ReadTestData("full.yaml"));
  ASSERT_TRUE(raw) << raw.error().Text();
  // The raw record is compared before ParseRawConfig runs, because that call may clear its IPv6
  // fields.
  ExpectGolden("full.golden.json", RawConfigJSON(*raw));
  auto cfg = ParseRawConfig(*raw);
  ASSERT_TRUE(cfg) << cfg.error().Text();

  EXPECT_EQ(cfg->Proxies.at("direct-v4")->Type(), constant::AdapterType::kDirect);
  EXPECT_EQ(cfg->Proxies.at("direct-v4")->ProxyInfo().interface_name, "eth0");
  EXPECT_EQ(cfg->Proxies.at("direct-v4")->ProxyInfo().routing_mark, 16);
  EXPECT_EQ(cfg->Proxies.at("dns-out")->Type(), constant::AdapterType::kDns);
  EXPECT_EQ(cfg->Proxies.at("block")->Type(), constant::AdapterType::kReject);
  // DIRECT and REJECT come first, followed by the document's proxies.
  EXPECT_EQ(Names(cfg->Providers.at("default")->Proxies()),
            (std::vector<std::string>{"DIRECT", "REJECT", "direct-v4", "dns-out", "block"}));

  std::vector<std::string> targets;
  // Adapter gives the target each rule names. For a sub-rule this is the name of a list, so
  // "outer" at index 5 is not a proxy.
  for (const auto& r : cfg->Rules) targets.push_back(r->Adapter());
  EXPECT_EQ(targets, (std::vector<std::string>{"dns-out", "direct-v4", "REJECT", "DIRECT", "dns-out", "outer", "REJECT",
                                               "GLOBAL"}));
  // Index 5 is the rule with the target "outer" above. A rule added before it in full.yaml shifts
  // this index here and in two later tests.
  EXPECT_EQ(cfg->Rules[5]->RuleType(), constant::RuleType::kSubRules);
  ASSERT_EQ(cfg->SubRules.size(), 2u);
  EXPECT_EQ(cfg->SubRules.at("inner").size(), 3u);
  EXPECT_EQ(cfg->SubRules.at("outer")[0]->RuleType(), constant::RuleType::kSubRules);

  component::resolver::Hosts hosts(cfg->Hosts);
  EXPECT_EQ(hosts.Search("router.lan", false).first->IPs[0].String(), "192.168.1.1");
  EXPECT_EQ(hosts.Search("dual.example", false).first->IPs.size(), 2u);
  // With true as the second argument the search yields the alias's target name, "router.lan",
  // where the searches with false are read for their addresses.
  auto alias = hosts.Search("alias.example", true);
  ASSERT_TRUE(alias.second);
  EXPECT_EQ(alias.first->Domain, "router.lan");
  // "a.wild.example" is not a key of its own; the pattern "*.wild.example" answers for it.
  EXPECT_EQ(hosts.Search("a.wild.example", false).first->IPs[0].String(), "10.0.0.2");
  std::vector<std::string> patterns;
  cfg->Hosts->Foreach([&](const std::string& pattern, const component::resolver::HostValue&) {
    // Returning true keeps the walk going, so the list holds the complete set of patterns.
    patterns.push_back(pattern);
    return true;
  });
  // Sorted first, so the test does not depend on the order of the walk.
  std::sort(patterns.begin(), patterns.end());
  EXPECT_EQ(patterns,
            (std::vector<std::string>{"*.wild.example", "alias.example", "dual.example", "localhost", "router.lan"}))
      << "a key that is no domain is dropped";

  ASSERT_EQ(cfg->Tunnels.size(), 1u);
  EXPECT_EQ(cfg->Tunnels[0].proxy, "dns-out");
  ASSERT_EQ(cfg->Users.size(), 1u);
  EXPECT_EQ(cfg->Users[0].user, "bob");
  EXPECT_EQ(cfg->General.MixedPort, 7890);
}

TEST(Parse, GeneralSectionTunAddressIPv6AndUsers) {
  auto cfg = Parse(ReadTestData("general.yaml"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const General& g = cfg->General;
  EXPECT_EQ(g.Mode, tunnel::mode::TunnelMode::kRule);
  EXPECT_EQ(g.LogLevel, log::LogLevel::kWarning);
  // The same credentials are checked further down in cfg->Users, where ParseSections puts them.
  EXPECT_TRUE(g.Authentication.empty()) << "the users go to Config.Users";
  EXPECT_FALSE(g.Sniffing) << "whatever the sniffer section says";
  EXPECT_EQ(g.KeepAliveIdle, 600);
  ASSERT_EQ(g.Tun.Inet4Address.size(), 1u);
  EXPECT_EQ(g.Tun.Inet4Address[0].String(), "10.10.0.1/30") << "the range's own address, not the network";
  EXPECT_TRUE(g.Tun.Inet6Address.empty()) << "ipv6 is off";
  // The range is invalid because ParseSections clears its text before the DNS section is parsed.
  // The TUN address above is emptied in the same step.
  EXPECT_FALSE(cfg->DNS.FakeIPRange6.IsValid());
  EXPECT_TRUE(g.TuicServer.Enable);
  EXPECT_EQ(g.TuicServer.ALPN, (std::vector<std::string>{"h3"}));
  ASSERT_EQ(cfg->Users.size(), 1u);
  EXPECT_EQ(cfg->Users[0].user, "alice");
  // The password holds a colon of its own, which shows that only the first colon splits the entry.
  EXPECT_EQ(cfg->Users[0].pass, "pa:ss");
  EXPECT_EQ(cfg->Controller.Secret, "123456");
  EXPECT_EQ(cfg->Controller.Cors.AllowOrigins, (std::vector<std::string>{"http://127.0.0.1:9090"}));
  EXPECT_FALSE(cfg->Profile.StoreSelected);
  EXPECT_FALSE(cfg->Experimental.QUICDisableECN);
  EXPECT_TRUE(cfg->Sniffer.Enable);
}

TEST(Parse, SubRuleChainsMatchThroughTheirLists) {
  // Matching is tested on the parsed rules themselves, so the chain from the top rule through
  // "outer" to "inner" is the one the parser linked up.
  auto cfg = Parse(ReadTestData("full.yaml"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  struct Case {
    std::string host;
    constant::NetWork network;
    std::string want;  // "" when the rule does not match
  } cases[] = {
      {"x.corp.example", constant::NetWork::kTCP, "direct-v4"},  // outer -> inner -> MATCH
      {"ads.example", constant::NetWork::kTCP, ""},              // not below corp.example
      {"ads.corp.example", constant::NetWork::kUDP, "DIRECT"},   // outer's NETWORK,tcp fails -> MATCH,DIRECT
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.host = c.host;
    m.network = c.network;
    // Match returns a task, and RunTask drives it to its result. The rule is called directly, so
    // the rules before and after it in the list play no part.
    auto [matched, target] = harlix::testing::RunTask(cfg->Rules[5]->Match(m, {}));
    // The target counts only when the rule matched; otherwise the empty string stands for no
    // match.
    EXPECT_EQ(matched ? target : "", c.want) << c.host;
  }
}

TEST(Parse, SubRulesThatNameEachOtherAreFreedWithTheConfiguration) {
  // Weak pointers watch the rules without keeping them alive. If rules and their lists owned each
  // other in a circle, they would outlive the Config, and the checks after the block would fail.
  std::weak_ptr<constant::Rule> inner_rule, outer_rule, top_rule;
  {
    auto cfg = Parse(ReadTestData("full.yaml"));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    inner_rule = cfg->SubRules.at("inner")[0];
    outer_rule = cfg->SubRules.at("outer")[0];  // a SUB-RULE rule naming inner
    top_rule = cfg->Rules[5];                   // a SUB-RULE rule naming outer
  }
  EXPECT_TRUE(inner_rule.expired());
  EXPECT_TRUE(outer_rule.expired());
  EXPECT_TRUE(top_rule.expired());
}

TEST(Parse, SkipSystemIPv6CheckKeepsTheIPv6Range) {
  // The machine running the test may have no usable IPv6 address, in which case the parser would
  // clear the range under test. The variable makes verifyIP6 answer true without looking at the
  // interfaces.
  setenv("SKIP_SYSTEM_IPV6_CHECK", "1", 1);
  auto cfg = Parse("dns:\n  fake-ip-range6: fdfe:dcba:9876::1/64\n");
  // Unset before the first assertion, since a failed ASSERT returns at once and would leave the
  // variable set for the tests that follow.
  unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_TRUE(cfg->DNS.FakeIPRange6.IsValid());
  // The TUN section gets its IPv6 address although the document only sets the DNS range.
  EXPECT_EQ(cfg->General.Tun.Inet6Address.size(), 1u);
}

// Known general settings, different from every bad document's.
General Baseline() {
  General g;
  // The values differ from the `general` text in the next test: direct against global, 77 against
  // 5 for the idle time, 5 against 9 for the routing mark. A setting left behind by a parse
  // therefore shows in the comparison.
  g.Mode = tunnel::mode::TunnelMode::kDirect;
  g.FindProcessMode = component::process::FindProcessMode::kOff;
  g.IPv6 = true;
  g.TCPConcurrent = false;
  g.KeepAliveIdle = 77;
  g.RoutingMark = 5;
  g.Interface = "lo";
  g.GeodataLoader = "standard";
  g.GlobalUA = "baseline";
  g.ETagSupport = false;
  return g;
}

TEST(Parse, BadConfigurationsFailWithTheirTextAndLeaveTheSettingsAlone) {
  // Valid settings placed before each bad section, so that a parse which gets past the first
  // checks really does change the general settings before it fails.
  const std::string general =
      "mode: global\ntcp-concurrent: true\nkeep-alive-idle: 5\nrouting-mark: 9\n"
      "interface-name: eth7\nipv6: false\nglobal-ua: other\n";
  // A name of 60,000 labels, as a hostile subscription may hold, and how
  // errors name it.
  std::string long_name = "a";
  // Adds 59,999 times ".a" to the first "a", which gives 60,000 labels in 119,999 bytes.
  for (int i = 1; i < 60000; ++i) long_name += ".a";
  // Error texts quote only the first 64 characters of the name. In the "+." case the prefix takes
  // two of them, which leaves 62 for the name itself.
  const std::string too_long =
      "domain name \"" + long_name.substr(0, 64) + "...\" is too long: 60000 labels (at most 127)";
  // Each case pairs a faulty section with its full error text. The duration cases fail before the
  // settings are touched, most of the later ones while they are in force, so both paths are
  // covered. The upper limits 8784 hours, 527040 minutes, 31622400 seconds and 31622400000
  // milliseconds are one span, 366 days, in different units. The routing mark 4294967296 is 2 to
  // the power of 32, too large for an int32. Reference loops are tested for groups, sub-rules and
  // hosts alike.
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"keep-alive-interval: 99999999999999",
       "keep-alive-interval: 99999999999999 seconds is out of range (0 to 32767)"},
      {"keep-alive-interval: -1", "keep-alive-interval: -1 seconds is out of range (0 to 32767)"},
      {"geo-update-interval: 9223372036854775807",
       "geo-update-interval: 9223372036854775807 hours is out of range (0 to 8784)"},
      {"ntp: {enable: true, interval: -9223372036854775808}",
       "ntp.interval: -9223372036854775808 minutes is out of range (0 to 527040)"},
      {"tuic-server: {max-idle-time: 99999999999999}",
       "tuic-server.max-idle-time: 99999999999999 milliseconds is out of range (0 to 31622400000)"},
      {"tun: {udp-timeout: 99999999999999}", "tun.udp-timeout: 99999999999999 seconds is out of range (0 to 31622400)"},
      {"dns: {enable: true, enhanced-mode: fake-ip, fake-ip-filter: [ok.example, '" + long_name + "']}", too_long},
      {"dns: {enable: true, fallback: [1.1.1.1], fallback-filter: {geoip: false, domain: ['" + long_name + "']}}",
       "DNS FallbackDomain[0] format error: " + too_long},
      {"sniffer: {enable: true, skip-domain: ['" + long_name + "']}", "error in skip-domain, error:" + too_long},
      {"sniffer: {enable: true, force-domain: ['+." + long_name + "']}",
       "error in force-domain, error:domain name \"+." + long_name.substr(0, 62) +
           "...\" is too long: 60000 labels (at most 127)"},
      {"hosts:\n  ? '" + long_name + "'\n  : 1.2.3.4\n", "hosts: " + too_long},
      {"proxies: [{name: a, type: vmess}]", "proxy 0: key 'server' missing"},
      {"proxies: [{name: a, type: 5}]", "proxy 0: missing type"},
      {"proxies: [{type: direct}]", "proxy 0: key 'name' missing"},
      {"proxies: [{name: a, type: direct}, {name: b, type: direct, routing-mark: 4294967296}]",
       "proxy 1: 'BasicOption.routing-mark' value 4294967296 out of range for type 'int32'"},
      {"proxies: [{name: DIRECT, type: direct}]", "proxy DIRECT is the duplicate name"},
      {"proxies: [{name: PASS, type: reject}]", "proxy PASS is the duplicate name"},
      {"proxies: [{name: a, type: dns}, {name: a, type: reject}]", "proxy a is the duplicate name"},
      {"proxy-groups: [{type: select}]", "proxy group 0: missing name"},
      {"proxy-groups: [{name: 5, type: select}]", "proxy group 0: missing name"},
      {"proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"proxy-groups: [{name: A, type: select, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A]"},
      {"proxy-groups: [{name: A, type: select}, {name: A, type: select}]", "ProxyGroup A: duplicate group name"},
      {"proxy-groups: [{name: A, type: select, proxies: x}]", "ProxyGroup A: 'proxies' is not a slice"},
      {"proxy-groups: [{name: A, proxies: [DIRECT]}]", "ProxyGroup A: key 'type' missing"},
      {"proxy-groups: [{name: DIRECT, type: select, proxies: [REJECT]}]", "proxy group DIRECT: the duplicate name"},
      {"proxy-providers: {default: {type: inline}}", "can not defined a provider called `default`"},
      {"mixed-port: 99999999999999999999", "'mixed-port' expected type 'int64', got unconvertible type 'float64'"},
      {"rules: [MATCH]", "rules[0] [MATCH] error: format invalid"},
      {"rules: ['DOMAIN,a.com,nope']", "rules[0] [DOMAIN,a.com,nope] error: proxy [nope] not found"},
      {"rules: ['MATCH,DIRECT', 'SUB-RULE,(NETWORK,tcp),X']",
       "rules[1] [SUB-RULE,(NETWORK,tcp),X] error: sub-rule [X] not found"},
      {"rules: ['FOO,bar,DIRECT']", "rules[0] [FOO,bar,DIRECT] error: unsupported rule type: FOO"},
      {"sub-rules: {A: ['SUB-RULE,(NETWORK,tcp),B'], B: ['SUB-RULE,(NETWORK,udp),A']}",
       "sub-rule error: circular references [A->B->A]"},
      {"sub-rules: {A: ['SUB-RULE,(NETWORK,tcp),A']}", "sub-rule error: circular references [A->A]"},
      {"sub-rules: {'': ['MATCH,DIRECT']}", "sub-rule name is empty"},
      {"sub-rules: {A: ['MATCH,nope']}", "sub-rules[A][0] [MATCH,nope] error: proxy [nope] not found"},
      {"hosts: {a.example: b.example, b.example: a.example}", "b.example, there is a cycle in domain name mapping"},
      {"hosts: {a.example: '+.loop.example', '+.loop.example': x.loop.example, c.example: y.loop.example}",
       "c.example, there is a cycle in domain name mapping"},
      {"hosts: {a.example: [1.1.1.1, b.example]}", "[1.1.1.1 b.example] is not a valid value"},
      {"hosts: {a.example: []}", "[] is not a valid value"},
      {"hosts: {a.example: nodot}", "nodot is not a valid value"},
      {"hosts: {a.example: {k: v}}", "map[k:v] is not a valid value"},
      {"tunnels: ['tcp,127.0.0.1:1,127.0.0.1:2,nope']", "tunnel proxy nope not found"},
      {"external-ui-name: ../up", "external UI name is not local: ../up"},
      {"external-ui-name: /abs", "external UI name is not local: /abs"},
  };
  // Puts the known settings in force and leaves them so after the test; a test that needs other
  // values has to set its own.
  updateGeneral(Baseline(), false);
  // Read back through GetGeneral instead of rendering Baseline directly, so both sides of the
  // comparison take the same route.
  const std::string before = GeneralJSON(GetGeneral());
  for (const auto& c : cases) {
    auto cfg = Parse(general + c.doc);
    ASSERT_FALSE(cfg) << c.doc;
    EXPECT_EQ(cfg.error().Text(), c.want) << c.doc;
    // Compared after each document, so that a change is blamed on the one that caused it.
    EXPECT_EQ(GeneralJSON(GetGeneral()), before) << c.doc;
  }
  // A valid document also leaves them: applying is the control plane's job.
  ASSERT_TRUE(Parse(general));
  EXPECT_EQ(GeneralJSON(GetGeneral()), before);
}

TEST(Parse, RuleSetsResolveAgainstTheRuleProviders) {
  // The services set below point into `state`. It is declared first and so destroyed last, after
  // the override.
  tunnel::State state;
  constant::ServicesOverride with_rule_sets([&state](constant::EngineServices& s) {
    s.provider_tunnel = &state.ProviderView();
    s.make_rule_set = rules::provider::RuleSetMaker(s.provider_tunnel);
  });
  const std::string providers =
      "rule-providers:\n  local: {type: inline, behavior: domain, payload: [a.example, +.b.example]}\n";
  auto cfg = Parse(providers + "rules: ['RULE-SET,local,DIRECT', 'MATCH,GLOBAL']\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ(cfg->RuleProviders.size(), 1u);
  // The rule reports the provider it depends on by name; the MATCH rule after it needs none.
  EXPECT_EQ(cfg->Rules[0]->ProviderNames(), (std::vector<std::string>{"local"}));
  // The unknown set sits inside an AND rule. The lookup reaches nested conditions, and the error
  // quotes the whole outer rule.
  auto missing = Parse(providers + "rules: ['AND,((RULE-SET,nope),(NETWORK,tcp)),DIRECT']\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "rules[0] [AND,((RULE-SET,nope),(NETWORK,tcp)),DIRECT] error: rule set [nope] not found");
  // No rule uses this provider, yet the parse fails: providers are built before the rules and stop
  // it by themselves.
  auto bad = Parse("rule-providers:\n  p: {type: inline, behavior: galaxy}\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported behavior type: galaxy");
}

TEST(Parse, GroupsAreBuiltAfterTheGroupsTheyList) {
  // "outer" is listed before the "inner" it contains, and GLOBAL after both, so building the
  // groups strictly in document order would not find "inner" in time.
  auto cfg = Parse(
      "proxies: [{name: d1, type: direct}]\n"
      "proxy-groups:\n"
      "  - {name: outer, type: select, proxies: [inner, d1]}\n"
      "  - {name: inner, type: select, proxies: [DIRECT, REJECT]}\n"
      "  - {name: GLOBAL, type: select, proxies: [outer]}\n"
      "rules: ['MATCH,outer']\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Proxies.at("outer")->Type(), constant::AdapterType::kSelector);
  auto selected = [&](const std::string& group) {
    // Unwrap is expected to go one step only: "outer" gives "inner", not the DIRECT that "inner"
    // would pick in turn. A null result becomes an empty string, which keeps the comparison safe
    // to print.
    auto p = cfg->Proxies.at(group)->Unwrap(std::make_shared<constant::Metadata>(), false);
    return p ? p->Name() : std::string();
  };
  EXPECT_EQ(selected("outer"), "inner") << "outer was built after inner and sees it";
  // The provider keeps the document's order, with "outer" before "inner", even though they are
  // built the other way round. GLOBAL appears here only because the document defines it.
  EXPECT_EQ(Names(cfg->Providers.at("default")->Proxies()),
            (std::vector<std::string>{"DIRECT", "REJECT", "d1", "outer", "inner", "GLOBAL"}));
  EXPECT_EQ(selected("GLOBAL"), "outer") << "the document's GLOBAL replaces the built-in one";
  // The name is reserved because the parser stores its own provider under "default". The payload
  // is well formed, so the name is the only reason to fail.
  auto provider = Parse("proxy-providers:\n  default: {type: inline, payload: [{name: x, type: direct}]}\n");
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().Text(), "can not defined a provider called `default`");
}

TEST(Parse, ExternalUIMustBeASafePath) {
  auto cfg = Parse("external-ui: /definitely/not/home\n");
  // When unsafe paths are allowed the document parses without an error, so this test has to come
  // before the assertion that expects one.
  if (constant::Paths().AllowUnsafePath()) GTEST_SKIP() << "SKIP_SAFE_PATH_CHECK is set";
  ASSERT_FALSE(cfg);
  // rfind with position 0 finds the text only at the very start, which makes this a prefix test;
  // whatever the message adds after the path is ignored.
  EXPECT_EQ(cfg.error().Text().rfind("path is not subpath of home directory or SAFE_PATHS: /definitely/not/home", 0),
            0u)
      << cfg.error().Text();
  EXPECT_TRUE(Parse("external-ui: ui\n")) << "a relative folder lies in the home folder";
}

}  // namespace
}  // namespace harlix::config
