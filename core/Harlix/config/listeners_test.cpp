/*
 * Checks listener parsing, both forms of a tunnel entry, and how KcptunConfig fills its defaults.
 * The listener cases go from YAML text through List into parseListeners, and failures are compared
 * by their full error text, so a reworded message breaks them.
 */
#include "Harlix/config/listeners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "Harlix/config/sections_test_util.h"
#include "Harlix/log/logtest/log_lines.h"

namespace harlix::config {
namespace {

// Turns a YAML list of mappings into the raw form parseListeners takes. The parsed value is kept
// in a local so that it outlives the loop over its items.
RawListeners List(const std::string& yaml) {
  RawListeners out;
  const structure::Value list = testing::FromYAML(yaml);
  for (const auto& v : list.AsList()) out.push_back(v.AsMap());
  return out;
}

TEST(ListenersTest, EntriesAreKeyedByName) {
  auto l = parseListeners(List(R"(
- {name: in-http, type: http, port: 7891, listen: 127.0.0.1}
- {name: in-socks, type: socks, port: 7892, listen: 127.0.0.1}
- {name: in-mixed, type: mixed, port: 7893, listen: 127.0.0.1}
- {name: in-redir, type: redir, port: 7894, listen: 127.0.0.1}
- {name: in-tproxy, type: tproxy, port: 7895, listen: 127.0.0.1}
- {name: in-tunnel, type: tunnel, port: 7896, listen: 127.0.0.1, network: [tcp], target: 192.0.2.1:443}
- {name: port, type: http, port: 7897}
)"));
  ASSERT_TRUE(l) << l.error().Text();
  // Seven entries of seven names must all survive; a lost or merged one shows up here.
  ASSERT_EQ(l->size(), 7u);
  for (const auto& [name, listener] : *l) EXPECT_EQ(listener->Name(), name);
  EXPECT_EQ(l->at("in-tunnel")->RawAddress(), "127.0.0.1:7896");
  // A listener may be named like one of its own keys.
  EXPECT_EQ(l->at("port")->RawAddress(), "0.0.0.0:7897");
}

// The index in the message counts from zero, so a bad second entry is "proxy 1". Names clash
// whatever the types are, and two entries without a name clash on the empty name, which leaves two
// spaces in the message.
TEST(ListenersTest, FailuresNameTheEntry) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"[{name: a, type: http}, {name: b}]", "proxy 1: missing type"},
      {"[{name: a, type: http}, {name: b, type: gopher}]", "proxy 1: unsupport proxy type: gopher"},
      {"[{name: a, type: http}, {name: a, type: socks}]", "listener a is the duplicate name"},
      {"[{type: http}, {type: socks}]", "listener  is the duplicate name"},
  };
  for (const auto& c : cases) {
    auto l = parseListeners(List(c.yaml));
    ASSERT_FALSE(l) << c.yaml;
    EXPECT_EQ(l.error().Text(), c.error) << c.yaml;
  }
  // An empty list is a success with an empty map.
  EXPECT_TRUE(parseListeners({}));
}

TEST(TunnelEntryTest, TextAndMappingForms) {
  // Spaces around the commas are dropped, while the slash separates the networks inside the first
  // part.
  auto t = UnmarshalTunnel(testing::FromYAML("'tcp/udp, 127.0.0.1:6553 ,192.0.2.1:53,  proxyA'"));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(t->address, "127.0.0.1:6553");
  EXPECT_EQ(t->target, "192.0.2.1:53");
  EXPECT_EQ(t->proxy, "proxyA");

  // Brackets keep the colons of an IPv6 address apart from the port, and a host name is accepted
  // as a target. With three parts the proxy stays empty.
  auto three = UnmarshalTunnel(testing::FromYAML("'udp,[::1]:53,dns.example:53'"));
  ASSERT_TRUE(three) << three.error().Text();
  EXPECT_EQ(three->proxy, "");

  // The mapping form is taken without checks.
  auto mapping = UnmarshalTunnel(
      testing::FromYAML("{network: [sctp], address: 127.0.0.1:7000, target: example.com:80, proxy: P}"));
  ASSERT_TRUE(mapping) << mapping.error().Text();
  EXPECT_EQ(mapping->network, std::vector<std::string>{"sctp"});
  EXPECT_EQ(mapping->target, "example.com:80");
}

// Covers too few parts (two), too many (five), an unknown network, an upper-case network, and a
// missing port on either side. The network check is case-sensitive, so "TCP" is refused.
TEST(TunnelEntryTest, BadTextsGiveTheirErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"tcp,127.0.0.1:6553", "invalid tunnel config tcp,127.0.0.1:6553"},
      {"tcp,a:1,b:2,c,d", "invalid tunnel config tcp,a:1,b:2,c,d"},
      {"tcp/quic,127.0.0.1:6553,192.0.2.1:53", "invalid tunnel network quic"},
      {"TCP,127.0.0.1:6553,192.0.2.1:53", "invalid tunnel network TCP"},
      {"tcp,127.0.0.1,192.0.2.1:53", "invalid tunnel target or address 127.0.0.1"},
      {"tcp,127.0.0.1:6553,192.0.2.1", "invalid tunnel target or address 192.0.2.1"},
  };
  for (const auto& c : cases) {
    // The value is built straight from the string, so no YAML reading comes between the case and
    // the parser.
    auto t = UnmarshalTunnel(structure::Value(c.text));
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().Text(), c.error);
  }
  // Neither of these is a string, so the decoder refuses them and the comma parser is not
  // involved.
  EXPECT_FALSE(UnmarshalTunnel(testing::FromYAML("{network: tcp}")));
  EXPECT_FALSE(UnmarshalTunnel(testing::FromYAML("[a, b]")));
}

}  // namespace
}  // namespace harlix::config

namespace harlix::config {
namespace {

TEST(KcptunConfigTest, EmptyRecordGetsDefaultsAndFastPreset) {
  KcptunConfig c;
  c.FillDefaults();
  EXPECT_EQ(c.Key, "");  // no built-in key: both ends must name one
  EXPECT_EQ(c.Crypt, "aes");
  EXPECT_EQ(c.Mode, "fast");
  // The two arrays are matched by position, so a field added to one needs its value at the same
  // place in the other. The comparison takes its length from got, hence want must not be shorter.
  const int got[] = {c.NoDelay,     c.Interval, c.Resend,  c.NoCongestion, c.Conn,      c.AutoExpire,
                     c.ScavengeTTL, c.MTU,      c.SndWnd,  c.RcvWnd,       c.DataShard, c.ParityShard,
                     c.SockBuf,     c.SmuxVer,  c.SmuxBuf, c.StreamBuf,    c.KeepAlive};
  const int want[] = {0, 30, 2, 1, 1, 0, 600, 1350, 128, 512, 10, 3, 4194304, 1, 4194304, 2097152, 10};
  EXPECT_TRUE(std::equal(std::begin(got), std::end(got), std::begin(want)));
}

TEST(KcptunConfigTest, ModePresetsOverwriteTimingAndOthersKeepIt) {
  struct Case {
    const char* mode;
    int nodelay, interval, resend, nc;
  };
  // NoDelay 1 and Resend 7 are set beforehand to show who wins. "normal" overwrites them with 0
  // and 2, while "manual" matches no preset and keeps both, with Interval at 50 and NoCongestion
  // at 0.
  const Case cases[] = {
      {"normal", 0, 40, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}, {"manual", 1, 50, 7, 0}};
  for (const auto& c : cases) {
    KcptunConfig k;
    k.Mode = c.mode;
    k.NoDelay = 1;
    k.Resend = 7;
    k.FillDefaults();
    EXPECT_EQ((std::array{k.NoDelay, k.Interval, k.Resend, k.NoCongestion}),
              (std::array{c.nodelay, c.interval, c.resend, c.nc}))
        << c.mode;
  }
}

TEST(KcptunConfigTest, WarnsAboutSmuxVersionAndExpiry) {
  log::logtest::LogLines lines;
  KcptunConfig c;
  c.SmuxVer = 3;
  // ScavengeTTL is left to its default of 600, which exceeds 60 and so triggers the expiry
  // warning.
  c.AutoExpire = 60;
  c.FillDefaults();
  // An unsupported version is not an error: 3 is brought down to 2 and logged.
  EXPECT_EQ(c.SmuxVer, 2);
  EXPECT_NE(lines.WaitFor("unsupported smux version: 3"), "");
  EXPECT_NE(lines.WaitFor("WARNING: scavengettl is bigger than autoexpire"), "");
  EXPECT_NE(lines.WaitFor("Try limiting scavengettl to a smaller value."), "");
}

}  // namespace
}  // namespace harlix::config
