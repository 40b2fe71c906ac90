/*
 * Follows a `tun` section from YAML through RawTun and parseTun to the finished record, then tests
 * the ordering and comparison used on it. Sort has to run on both records before Equal when list
 * order should not count, since Equal compares elements by position. The last tests stop at
 * decoding and look at number widths and rejected values.
 */
#include "Harlix/config/tun.h"

#include <gtest/gtest.h>

#include "Harlix/config/sections_test_util.h"

namespace harlix::config {
namespace {

using testing::DecodeSection;

// Dereferences the parse result without a check, so it is meant for valid literals.
netip::Prefix P(std::string_view s) { return *netip::Prefix::Parse(s); }

// Several lists are out of order on purpose, so that sorting has a visible effect, and recvmsgx is
// left out to test a default. The other tests start from this same section.
constexpr const char* kTun = R"(
enable: true
stack: System
device: utun-norvane
dns-hijack: ['tcp://any:53', 'any:53']
auto-route: true
auto-detect-interface: false
strict-route: true
route-address: ['2001:db8::/32', 10.0.0.0/16, 1.0.0.0/8, 10.0.0.0/8]
route-exclude-address: [192.168.0.0/16]
route-address-set: [cn, ads]
include-uid-range: ['2000:3000']
loopback-address: [10.7.0.1, 10.7.0.0]
include-android-user: [10, 0]
inet4-route-address: [0.0.0.0/1, 128.0.0.0/1]
udp-timeout: 300
sendmsgx: true
)";

TEST(TunTest, SectionDecodesOverDefaultsAndGetsTheFakeIPAddress) {
  RawTun raw;
  ASSERT_FALSE(DecodeSection(kTun, raw)) << DecodeSection(kTun, raw).Text();
  Tun t = parseTun(raw, P("10.10.0.1/16"));
  // Still in written order: parseTun does not sort.
  EXPECT_EQ(t.IncludeAndroidUser, (std::vector<std::int64_t>{10, 0}));
  EXPECT_TRUE(t.Enable);
  EXPECT_EQ(t.Stack, constant::TUNStack::kSystem);
  EXPECT_EQ(t.Device, "utun-norvane");
  EXPECT_FALSE(t.AutoDetectInterface);
  EXPECT_EQ(t.RouteAddress.size(), 4u);
  EXPECT_EQ(t.UDPTimeout, 300);
  EXPECT_TRUE(t.SendMsgX);
  // Untouched keys keep their defaults.
  EXPECT_TRUE(t.RecvMsgX);
  EXPECT_EQ(t.Inet6Address, std::vector<netip::Prefix>{P("fdfe:dcba:9876::1/126")});
  // The range's own address, not the masked network.
  EXPECT_EQ(t.Inet4Address, std::vector<netip::Prefix>{P("10.10.0.1/30")});

  // A default-constructed prefix is not valid, which selects the fallback address.
  EXPECT_EQ(parseTun(raw, netip::Prefix()).Inet4Address, std::vector<netip::Prefix>{P("198.18.0.1/30")});
  EXPECT_EQ(parseTun(RawTun(), netip::Prefix()).DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
}

TEST(TunTest, SortPutsSetsIntoCanonicalOrder) {
  RawTun raw;
  ASSERT_FALSE(DecodeSection(kTun, raw)) << DecodeSection(kTun, raw).Text();
  Tun t = parseTun(raw, netip::Prefix());
  // Set directly because the shared section has neither key. 200 and 1000 tell numeric order from
  // text order, where "1000" would come first.
  t.IncludeUID = {1000, 200};
  t.ExcludeSrcPort = {5353, 53};
  t.Sort();
  EXPECT_EQ(t.RouteAddress,
            (std::vector<netip::Prefix>{P("1.0.0.0/8"), P("10.0.0.0/8"), P("10.0.0.0/16"), P("2001:db8::/32")}));
  EXPECT_EQ(t.DNSHijack, (std::vector<std::string>{"any:53", "tcp://any:53"}));
  EXPECT_EQ(t.RouteAddressSet, (std::vector<std::string>{"ads", "cn"}));
  EXPECT_EQ(t.IncludeUID, (std::vector<std::uint32_t>{200, 1000}));
  EXPECT_EQ(t.IncludeAndroidUser, (std::vector<std::int64_t>{0, 10}));
  // Loopback addresses and excluded ports keep their written order.
  EXPECT_EQ(t.LoopbackAddress,
            (std::vector<netip::Addr>{*netip::Addr::Parse("10.7.0.1"), *netip::Addr::Parse("10.7.0.0")}));
  // Sorting would have given 53 first, so the unchanged order is meaningful.
  EXPECT_EQ(t.ExcludeSrcPort, (std::vector<std::uint16_t>{5353, 53}));
}

TEST(TunTest, EqualIgnoresOnlyLoopbackAndExcludedPorts) {
  RawTun raw;
  ASSERT_FALSE(DecodeSection(kTun, raw)) << DecodeSection(kTun, raw).Text();
  Tun base = parseTun(raw, netip::Prefix());
  // Gives the excluded ports a value, so the row that appends another port changes a filled list.
  base.ExcludeSrcPort = {53};

  Tun reordered = base;
  std::reverse(reordered.RouteAddress.begin(), reordered.RouteAddress.end());
  // The same prefixes in reverse order are unequal until both records are sorted.
  EXPECT_FALSE(base.Equal(reordered));
  // Copies are sorted so that `base` keeps its written order; the zone-free row below relies on
  // 2001:db8::/32 being at index 0 and changes just its length to 33.
  Tun a = base, b = reordered;
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b));

  struct Case {
    const char* what;
    void (*change)(Tun&);
    bool equal;
  };
  const Case cases[] = {
      {"loopback-address", [](Tun& t) { t.LoopbackAddress.clear(); }, true},
      {"exclude-src-port", [](Tun& t) { t.ExcludeSrcPort.push_back(1); }, true},
      {"exclude-dst-port-range", [](Tun& t) { t.ExcludeDstPortRange = {"1:2"}; }, true},
      {"mtu", [](Tun& t) { t.MTU = 1500; }, false},
      {"stack", [](Tun& t) { t.Stack = constant::TUNStack::kMixed; }, false},
      {"inet4-address", [](Tun& t) { t.Inet4Address = {P("198.18.0.2/30")}; }, false},
      {"route-address zone-free length", [](Tun& t) { t.RouteAddress[0] = P("2001:db8::/33"); }, false},
      {"sendmsgx", [](Tun& t) { t.SendMsgX = !t.SendMsgX; }, false},
      {"include-package", [](Tun& t) { t.IncludePackage = {"x"}; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps one change from hiding another.
    Tun changed = base;
    c.change(changed);
    EXPECT_EQ(base.Equal(changed), c.equal) << c.what;
  }
}

// Unsigned keys take the plain numbers a YAML document holds.
TEST(TunTest, UnsignedKeysTakePlainNumbers) {
  RawTun raw;
  Error e = DecodeSection("{mtu: 9000, gso-max-size: 65536, include-uid: [1000], exclude-dst-port: [53]}", raw);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(raw.MTU, 9000u);
  // 65536 is one more than 16 bits can hold, so this also checks the width of the field.
  EXPECT_EQ(raw.GSOMaxSize, 65536u);
  EXPECT_EQ(raw.IncludeUID, std::vector<std::uint32_t>{1000});
  EXPECT_EQ(raw.ExcludeDstPort, std::vector<std::uint16_t>{53});
}

// Rejected values include a negative number for an unsigned key, a prefix where a bare address is
// wanted, and a port above 65535.
TEST(TunTest, BadValuesFailToDecode) {
  struct Case {
    const char* yaml;
    const char* text;  // part of the error
  };
  const Case cases[] = {
      {"stack: lwip", "invalid tun stack"},      {"mtu: -1", "mtu"},
      {"route-address: [nonsense]", "nonsense"}, {"loopback-address: [10.0.0.1/8]", "10.0.0.1/8"},
      {"include-uid: [abc]", "include-uid"},     {"exclude-dst-port: [70000]", "exclude-dst-port"},
      {"auto-route: sometimes", "auto-route"},
  };
  for (const auto& c : cases) {
    RawTun raw;
    Error e = DecodeSection(c.yaml, raw);
    ASSERT_TRUE(e) << c.yaml;
    // A fragment is enough here: the key or the offending value must appear in the message so the
    // user can find the mistake.
    EXPECT_NE(e.Text().find(c.text), std::string::npos) << c.yaml << ": " << e.Text();
  }
}

}  // namespace
}  // namespace harlix::config
