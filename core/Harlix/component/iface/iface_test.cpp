#include "Harlix/component/iface/iface.h"

#include <gtest/gtest.h>

#include "Harlix/component/iface/enumerate.h"

namespace harlix::component::iface {
namespace {

netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }
netip::Prefix P(std::string_view s) { return *netip::Prefix::Parse(s); }

Interface Make(int index, std::string name, bool up, std::vector<netip::Prefix> addrs) {
  Interface i;
  i.Index = index;
  i.Name = std::move(name);
  i.Flags = up ? std::uint32_t{kFlagUp} : 0u;
  i.Addresses = std::move(addrs);
  return i;
}

TEST(IfaceCache, DownInterfacesAndDuplicateAddresses) {
  Cache c({Make(1, "down0", false, {P("10.9.0.1/24")}), Make(2, "eth0", true, {P("192.168.1.5/24")}),
           Make(3, "eth1", true, {P("192.168.1.5/24"), P("192.168.0.0/16")})});
  // A down interface is found by name, but its addresses are not local.
  ASSERT_TRUE(c.ByName("down0"));
  EXPECT_FALSE(c.IsLocal(IP("10.9.0.1")));
  EXPECT_FALSE(c.ByAddr(IP("10.9.0.1")));
  // The same address on two up interfaces belongs to the later one.
  EXPECT_EQ((*c.ByAddr(IP("192.168.1.5")))->Name, "eth1");
  // Longest prefix wins among the up interfaces' prefixes.
  EXPECT_EQ((*c.ByAddr(IP("192.168.1.77")))->Name, "eth1");
  EXPECT_EQ((*c.ByAddr(IP("192.168.7.7")))->Name, "eth1");
  auto missing = c.ByName("nope0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "interface not found");
}

TEST(IfaceCache, PickAddr) {
  Interface i = Make(1, "eth0", true, {P("169.254.1.2/16"), P("192.168.1.5/24"), P("fe80::1/64")});
  struct Case {
    bool v6;
    std::string dst;   // "" = none
    std::string want;  // prefix text or "!error"
  } cases[] = {
      {false, "", "192.168.1.5/24"}, {false, "169.254.9.9", "169.254.1.2/16"}, {false, "10.0.0.1", "192.168.1.5/24"},
      {true, "", "!addr not found"}, {true, "fe80::9", "fe80::1/64"},
  };
  for (const auto& c : cases) {
    netip::Addr dst = c.dst.empty() ? netip::Addr() : IP(c.dst);
    auto got = c.v6 ? i.PickIPv6Addr(dst) : i.PickIPv4Addr(dst);
    EXPECT_EQ(got ? got->String() : "!" + got.error().Text(), c.want) << c.dst;
  }
}

TEST(IfaceCache, PrefixFromMask) {
  using B = std::vector<std::uint8_t>;
  B mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  B mask4 = {255, 255, 255, 0};
  B mask16(16, 255);
  B odd = {255, 0, 255, 0};
  struct Case {
    B ip;
    std::optional<B> mask;
    std::string want;
  } cases[] = {
      {mapped, mask4, "10.1.2.3/24"},
      {mapped, mask16, "::ffff:10.1.2.3/128"},
      {{10, 1, 2, 3}, odd, "10.1.2.3/0"},
      {mapped, std::nullopt, "10.1.2.3/32"},
      {{1, 2, 3}, mask4, ""},
  };
  for (const auto& c : cases) {
    std::optional<std::span<const std::uint8_t>> m;
    if (c.mask) m = *c.mask;
    auto p = PrefixFromIPMask(c.ip, m);
    EXPECT_EQ(p ? p->String() : "", c.want);
  }
}

TEST(IfaceCache, SystemLoopback) {
  FlushCache();
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo) << lo.error().Text();
  EXPECT_TRUE((*lo)->Flags & kFlagLoopback);
  EXPECT_GT((*lo)->MTU, 0);
  EXPECT_TRUE(*IsLocalIp(IP("127.0.0.1")));
  EXPECT_FALSE(*IsLocalIp(IP("192.0.2.200")));
  EXPECT_EQ((*ResolveInterfaceByAddr(IP("127.0.0.9")))->Name, "lo");
}

}  // namespace
}  // namespace harlix::component::iface
