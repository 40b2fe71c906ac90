/*
 * Pins down how a JSON settings object turns into a TravineConfig or Dns and back again. The cases
 * parse JSON text, hand it to read or to Dns::safeDnsFromJson, and compare the resulting records
 * by value. Bigger groups of inputs sit in tables, with the JSON text as the trace, so a failure
 * names its input. Some malformed values are replaced by defaults and others raise FormatError,
 * and the tables mark that border. The remaining cases cover the Tun derived by getRealTun, and
 * the text form and hash of a record.
 */
#include "app/models/travine_config.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

// Parsing comes first, so the text has to be well-formed JSON; what a case then exercises is how
// fromJson treats the parsed value.
TravineConfig read(const char* text) { return TravineConfig::fromJson(Json::parse(text)); }

TEST(Dns, DefaultsAndFallbackToTheWholeDefault) {
  const Dns defaults;
  struct Case {
    const char* dns;
    Dns expected;
  };
  // Expected values start from the defaults, so a row also proves that the keys it leaves out keep
  // theirs. A null counts as an absent key: in the redir-host row only enhancedMode differs. A
  // fallback-filter holding just geoip keeps the other filter defaults.
  const std::vector<Case> cases = {
      {R"({})", defaults},
      {R"({"enable": false})", copyWith(defaults, [](Dns& d) { d.enable = false; })},
      {R"({"enhanced-mode": "redir-host", "ipv6": null})",
       copyWith(defaults, [](Dns& d) { d.enhancedMode = DnsMode::redirHost; })},
      {R"({"fallback-filter": {"geoip": false}})", copyWith(defaults, [](Dns& d) { d.fallbackFilter.geoip = false; })},
      // Any failure inside the object replaces the whole Dns, its other keys included.
      {R"({"enable": false, "nameserver-policy": {"a.com": ["1.1.1.1", "8.8.8.8"]}})", defaults},
      {R"({"enable": false, "enhanced-mode": "fakeIp"})", defaults},
      {R"({"enable": false, "nameserver": [1]})", defaults},
      {R"({"enable": false, "fallback-filter": []})", defaults},
      {R"({"enable": false, "fallback-filter": {"geoip-code": 1}})", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dns);
    EXPECT_EQ(Dns::safeDnsFromJson(Json::parse(c.dns)), c.expected);
  }
  EXPECT_EQ(defaults.listen, "0.0.0.0:1053");
  EXPECT_EQ(defaults.enhancedMode, DnsMode::fakeIp);
  EXPECT_EQ(defaults.fakeIpRange, "198.18.0.1/16");
  EXPECT_EQ(defaults.nameserverPolicy.size(), 3u);
  EXPECT_EQ(defaults.proxyServerNameserver.front(), defaults.nameserver.front());
  EXPECT_EQ(defaults.fallbackFilter.geoipCode, "CN");
  EXPECT_EQ(defaults.toJson()["enhanced-mode"], "fake-ip");
  // Uses fromJson and not the safe reader: that one answers a failure with the defaults, which are
  // also the expected value here, so a broken round trip would go unnoticed.
  EXPECT_EQ(Dns::fromJson(defaults.toJson()), defaults);
  // The size and the two end keys pin the written layout, so a key added, or moved to either end,
  // shows up here.
  EXPECT_EQ(defaults.toJson().size(), 16u);
  EXPECT_EQ(defaults.toJson().begin().key(), "enable");
  EXPECT_EQ(std::prev(defaults.toJson().end()).key(), "fallback-filter");
}

TEST(TravineConfig, EmptyObjectIsTheDefaultRecord) {
  const TravineConfig c = read("{}");
  EXPECT_EQ(c, TravineConfig{});
  // The literal values are needed besides the equality above: a changed default would alter both
  // sides of that comparison and still pass.
  EXPECT_EQ(c.mixedPort, 7990);
  EXPECT_EQ(c.logLevel, LogLevel::error);
  EXPECT_EQ(c.geodataLoader, GeodataLoader::memconservative);
  EXPECT_EQ(c.tun.device, "Norvane");
  EXPECT_EQ(c.tun.stack, TunStack::mixed);
  EXPECT_EQ(c.globalUa, std::nullopt);
  EXPECT_EQ(c.externalController, ExternalControllerStatus::close);
  const Json written = c.toJson();
  EXPECT_EQ(written.size(), 22u);
  // A closed controller is written as an empty string and an unset globalUa as null. Neither key
  // is dropped, so both count among the 22, and the reader has to accept both forms for the round
  // trip below.
  EXPECT_EQ(written["external-controller"], "");
  EXPECT_TRUE(written["global-ua"].is_null());
  EXPECT_EQ(TravineConfig::fromJson(written), c);
}

TEST(TravineConfig, ReadingRules) {
  struct Case {
    const char* json;
    // Gets the whole parsed record, so a row can look at one field or compare everything with the
    // defaults.
    std::function<bool(const TravineConfig&)> check;
  };
  // Inputs that must read without an error. Fractions are cut toward zero: 7890.9 gives 7890, and
  // -3.7 gives -3 where rounding down would give -4. A bad value inside tun or geox-url resets
  // that whole object, so device "x" is lost together with the bad enable.
  const std::vector<Case> reads = {
      {R"({"find-process-mode": "strict"})",
       [](const TravineConfig& c) { return c.findProcessMode == FindProcessMode::always; }},
      {R"({"find-process-mode": "off"})",
       [](const TravineConfig& c) { return c.findProcessMode == FindProcessMode::off; }},
      {R"({"mixed-port": 7890.9})", [](const TravineConfig& c) { return c.mixedPort == 7890; }},
      {R"({"keep-alive-interval": -3.7})", [](const TravineConfig& c) { return c.keepAliveInterval == -3; }},
      {R"({"tun": {"enable": "yes", "device": "x"}})", [](const TravineConfig& c) { return c.tun == Tun{}; }},
      {R"({"tun": {"stack": "lwip"}})", [](const TravineConfig& c) { return c.tun == Tun{}; }},
      {R"({"tun": {"stack": "gvisor"}})", [](const TravineConfig& c) { return c.tun.stack == TunStack::gvisor; }},
      {R"({"tun": null, "dns": null, "geox-url": null})", [](const TravineConfig& c) { return c == TravineConfig{}; }},
      {R"({"geox-url": {"mmdb": 3}})", [](const TravineConfig& c) { return c.geoXUrl == GeoXUrl{}; }},
      {R"({"external-controller": "127.0.0.1:9090"})",
       [](const TravineConfig& c) { return c.externalController == ExternalControllerStatus::open; }},
      {R"({"proxy-groups": [{"name": "P", "type": "select"}]})",
       [](const TravineConfig& c) {
         // at(0) throws on an empty list, so the plain index after && is reached only when a group
         // exists.
         return c.proxyGroups.at(0).type == GroupType::Selector && !c.proxyGroups[0].proxies;
       }},
      {R"({"hosts": {"a.lan": "1.1.1.1,2.2.2.2"}})",
       [](const TravineConfig& c) { return c.hosts.at("a.lan") == "1.1.1.1,2.2.2.2"; }},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.json);
    EXPECT_TRUE(c.check(read(c.json)));
  }

  // Inputs that must raise instead of falling back. A tun that is not an object throws, while a
  // bad value inside a tun object merely resets it, as in the table above. The port rows sit just
  // outside the range: 65536 is one above the largest 16-bit value and -1 is one below zero.
  const std::vector<const char*> failures = {
      R"({"mode": "Rule"})",
      R"({"log-level": "verbose"})",
      R"({"allow-lan": "true"})",
      R"({"mixed-port": "7890"})",
      R"({"mixed-port": 65536})",
      R"({"tproxy-port": -1})",
      R"({"find-process-mode": 1})",
      R"({"tun": 5})",
      R"({"dns": "x"})",
      R"({"geox-url": []})",
      R"({"external-controller": "0.0.0.0:9090"})",
      R"({"rule": [1]})",
      R"({"hosts": {"a": ["1.1.1.1"]}})",
      R"({"proxy-groups": ["P"]})",
      R"({"proxy-groups": [{"name": "P", "type": "smart"}]})",
      R"({"proxy-groups": [{"type": "select"}]})",
  };
  for (const char* json : failures) {
    SCOPED_TRACE(json);
    EXPECT_THROW(read(json), FormatError);
  }
}

TEST(TravineConfig, GroupsAreWrittenUnderTheKindNameAndReadBack) {
  const TravineConfig c = read(R"({"proxy-groups": [{"name": "Auto", "type": "url-test", "expected-filter": "US",
                                    "expected-status": 204, "interval": 300.0}]})");
  // Has to be a copy: the object returned by toJson is a temporary, and a reference to an element
  // inside it would dangle after this statement.
  const Json written = c.toJson()["proxy-groups"][0];
  // The input said url-test, the output says URLTest, so the reader must know both spellings for a
  // saved list to load again.
  EXPECT_EQ(written["type"], "URLTest");
  EXPECT_EQ(written["expected-filter"], "US");
  // Unset fields are written in two ways: exclude-filter leaves no key at all, while lazy stays as
  // null and still counts toward the 15 keys.
  EXPECT_FALSE(written.contains("exclude-filter"));
  EXPECT_EQ(written["expected-status"], 204);
  EXPECT_EQ(written["interval"], 300);
  EXPECT_EQ(written.size(), 15u);
  EXPECT_TRUE(written["lazy"].is_null());
  // A saved group list stays readable.
  EXPECT_EQ(TravineConfig::fromJson(c.toJson()), c);
  EXPECT_EQ(toText(c.proxyGroups[0].type), "GroupType.URLTest");
}

TEST(Tun, RealTunAlwaysRoutesItself) {
  // autoRoute and routeAddress are set to the opposite of what the derived Tun must hold, so a
  // plain copy of the input would fail the checks below.
  const Tun tun{.enable = true,
                .device = "d",
                .autoRoute = false,
                .stack = TunStack::system,
                .dnsHijack = {"any:53"},
                .routeAddress = {"10.0.0.0/8"}};
  for (RouteMode mode : enumValues<RouteMode>()) {
    const Tun real = tun.getRealTun(mode);
    EXPECT_TRUE(real.autoRoute);
    EXPECT_TRUE(real.routeAddress.empty());
    EXPECT_EQ(real.stack, TunStack::system);
    EXPECT_EQ(real.device, "d");
    EXPECT_TRUE(real.enable);
  }
  EXPECT_EQ(tun.routeAddress.size(), 1u);
}

TEST(TravineConfig, TextFormNamesEveryFieldInOrder) {
  const std::string text = toText(TravineConfig{});
  // rfind with start position 0 can match only at the very beginning, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("TravineConfig(mixedPort: 7990, socksPort: 0,", 0), 0u) << text;
  EXPECT_NE(text.find("mode: Mode.rule"), std::string::npos);
  EXPECT_NE(text.find("tun: Tun(enable: false, device: Norvane, autoRoute: false, stack: TunStack.mixed, "
                      "dnsHijack: [any:53], routeAddress: [])"),
            std::string::npos);
  EXPECT_NE(text.find("globalUa: null, externalController: ExternalControllerStatus.close, hosts: {})"),
            std::string::npos);
  // Equal records must hash alike. Unequal ones may collide in principle, so the second check
  // shows, for this one pair, that ipv6 takes part in the hash.
  EXPECT_EQ(hashOf(TravineConfig{}), hashOf(read("{}")));
  EXPECT_NE(hashOf(TravineConfig{}), hashOf(read(R"({"ipv6": false})")));
}

}  // namespace
}  // namespace norvane
