/*
 * Exercises ParseProxy from the outside: the entries it accepts, the exact error text of those it
 * refuses, and the effect of a smux mapping. The tests build option maps by hand, pass them in,
 * and read the result through the proxy's own accessors. No test asks a proxy to connect, so the
 * server address in SsEntry is only data.
 */
#include "Harlix/adapter/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "Harlix/constant/adapter_type.h"

namespace harlix::adapter {
namespace {

using structure::Map;

TEST(ParseProxy, BuildsTheBuiltInKindsFromTheirEntries) {
  struct Case {
    Map entry;
    constant::AdapterType type;
  } cases[] = {
      {Map{{"name", "d1"}, {"type", "direct"}}, constant::AdapterType::kDirect},
      {Map{{"name", "dns-out"}, {"type", "dns"}}, constant::AdapterType::kDns},
      {Map{{"name", "block"}, {"type", "reject"}}, constant::AdapterType::kReject},
  };
  for (const auto& c : cases) {
    auto proxy = ParseProxy(c.entry);
    // ASSERT_TRUE leaves the test on a failure, so the dereferences below never touch an empty
    // result.
    ASSERT_TRUE(proxy) << proxy.error().Text();
    EXPECT_EQ((*proxy)->Name(), c.entry.Find("name")->AsString());
    EXPECT_EQ((*proxy)->Type(), c.type);
    EXPECT_TRUE((*proxy)->AliveForTestUrl(""));
  }
}

TEST(ParseProxy, KeysMatchLooselyButTypeAndSmuxExactly) {
  // The keys depart from the dashed lower-case form in two ways: underscores in interface_name and
  // dialer_proxy, capitals in Routing-Mark and TFO. The mark is also hexadecimal text, so "0x10"
  // must arrive as the integer 16.
  Map entry{{"name", "d1"},           {"type", "direct"}, {"interface_name", "eth9"},
            {"Routing-Mark", "0x10"}, {"TFO", true},      {"dialer_proxy", "up"}};
  auto proxy = ParseProxy(entry);
  ASSERT_TRUE(proxy) << proxy.error().Text();
  constant::ProxyInfo info = (*proxy)->ProxyInfo();
  EXPECT_EQ(info.interface_name, "eth9");
  EXPECT_EQ(info.routing_mark, 16);
  EXPECT_TRUE(info.tfo);
  // Two entries give two independent proxies.
  auto again = ParseProxy(entry);
  ASSERT_TRUE(again);
  EXPECT_NE(proxy->get(), again->get());
}

// Messages are compared whole, so a change of wording fails here. The rows go from the type lookup
// through the type table and the decoder to smux. 4294967296 is 2^32, above the int32 maximum of
// 2147483647.
TEST(ParseProxy, RefusedEntries) {
  struct Case {
    Map entry;
    std::string want;
  } cases[] = {
      {Map{{"name", "x"}}, "missing type"},
      {Map{{"name", "x"}, {"type", 5}}, "missing type"},
      {Map{{"name", "x"}, {"Type", "direct"}}, "missing type"},
      {Map{{"name", "x"}, {"type", nullptr}}, "missing type"},
      {Map{{"name", "x"}, {"type", "Direct"}}, "unsupport proxy type: Direct"},
      {Map{{"name", "x"}, {"type", "SS"}}, "unsupport proxy type: SS"},
      {Map{{"name", "x"}, {"type", "socks"}}, "unsupport proxy type: socks"},
      {Map{{"type", "direct"}}, "key 'name' missing"},
      {Map{{"name", nullptr}, {"type", "reject"}}, "key 'name' missing"},
      {Map{{"name", "x"}, {"type", "direct"}, {"routing-mark", "mark"}},
       "cannot parse 'BasicOption.routing-mark' as int: parsing \"mark\": invalid syntax"},
      {Map{{"name", "x"}, {"type", "direct"}, {"routing-mark", 4294967296}},
       "'BasicOption.routing-mark' value 4294967296 out of range for type 'int32'"},
      {Map{{"name", "x"}, {"type", "direct"}, {"smux", Map{{"enabled", true}, {"protocol", "quic"}}}},
       "unknown protocol: quic"},
      {Map{{"name", "x"}, {"type", "direct"}, {"smux", Map{{"enabled", "yes"}}}},
       "'enabled' expected type 'bool', got unconvertible type 'string'"},
  };
  for (const auto& c : cases) {
    auto proxy = ParseProxy(c.entry);
    ASSERT_FALSE(proxy) << c.want;
    EXPECT_EQ(proxy.error().Text(), c.want);
  }
  // A smux mapping without enabled, or a smux that is no mapping, is ignored.
  EXPECT_TRUE(ParseProxy(Map{{"name", "x"}, {"type", "direct"}, {"smux", Map{{"padding", true}}}}));
  // The capital letter makes this a different key from smux, and the entry must still parse.
  EXPECT_TRUE(ParseProxy(Map{{"name", "x"}, {"type", "direct"}, {"Smux", Map{{"enabled", true}}}}));
}

// Everything but smux is fixed, so rows can differ only through that mapping.
Map SsEntry(Map smux) {
  return Map{{"name", "ss1"},           {"type", "ss"},     {"server", "127.0.0.1"},  {"port", 8388},
             {"cipher", "aes-128-gcm"}, {"password", "pw"}, {"smux", std::move(smux)}};
}

// With enabled false the protocol is not judged: quic passes here, though RefusedEntries shows it
// refused once enabled is true.
TEST(ParseProxy, SmuxWrapsTheAdapter) {
  struct Case {
    Map smux;
    bool wrapped;
    bool udp;  // the entry has no udp: only the multiplexer carries it
  } cases[] = {
      {Map{{"enabled", false}, {"protocol", "quic"}}, false, false},
      {Map{{"enabled", true}}, true, true},
      {Map{{"enabled", true}, {"protocol", "yamux"}, {"only-tcp", true}}, true, false},
      {Map{{"enabled", true}, {"protocol", "smux"}, {"max-connections", 1}, {"padding", true}}, true, true},
  };
  for (const auto& c : cases) {
    auto proxy = ParseProxy(SsEntry(c.smux));
    ASSERT_TRUE(proxy) << proxy.error().Text();
    EXPECT_EQ((*proxy)->ProxyInfo().smux, c.wrapped);
    EXPECT_EQ((*proxy)->SupportUDP(), c.udp);
    // The wrapper must still show the type and name of the adapter inside it.
    EXPECT_EQ((*proxy)->Type(), constant::AdapterType::kShadowsocks);
    EXPECT_EQ((*proxy)->Name(), "ss1");
  }
}

}  // namespace
}  // namespace harlix::adapter
