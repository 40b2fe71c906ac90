/*
 * Tests the range set from outside: prefixes go in as text or as values, Merge is called, and the
 * results are read back through ToIpCidr and MatchIp. The first tests use fixed prefixes with
 * ranges worked out by hand. The last one compares the set with a plain scan over random prefixes,
 * so it needs no expected ranges of its own.
 */
#include "Harlix/component/cidr/ipcidr_set.h"

#include <gtest/gtest.h>

#include <random>

namespace harlix::component::cidr {
namespace {

netip::Addr A(std::string_view s) { return *netip::Addr::Parse(s); }

TEST(IpCidrSetTest, PrefixGivesItsWholeRange) {
  IpCidrSet set;
  ASSERT_FALSE(set.AddIpCidrForString("192.168.1.7/24"));
  ASSERT_FALSE(set.AddIpCidrForString("10.1.2.3/8"));
  ASSERT_FALSE(set.AddIpCidrForString("2001:db8::1/32"));
  ASSERT_FALSE(set.AddIpCidrForString("0.0.0.0/0"));
  // Nothing is merged yet, so the four ranges come back in the order they were added, although the
  // last one covers the first two.
  const auto rr = set.ToIpCidr();
  ASSERT_EQ(rr.size(), 4u);
  EXPECT_EQ(rr[0], (IpRange{A("192.168.1.0"), A("192.168.1.255")}));
  EXPECT_EQ(rr[1], (IpRange{A("10.0.0.0"), A("10.255.255.255")}));
  EXPECT_EQ(rr[2], (IpRange{A("2001:db8::"), A("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff")}));
  EXPECT_EQ(rr[3], (IpRange{A("0.0.0.0"), A("255.255.255.255")}));
}

TEST(IpCidrSetTest, MergeJoinsTouchingAndOverlappingRangesIPv4First) {
  IpCidrSet set;
  for (const char* p : {"::/1", "10.0.1.0/24", "10.0.0.0/24", "10.0.0.128/25", "8000::/1", "1.0.0.0/8"}) {
    ASSERT_FALSE(set.AddIpCidrForString(p)) << p;
  }
  ASSERT_FALSE(set.Merge());
  const auto rr = set.ToIpCidr();
  ASSERT_EQ(rr.size(), 3u);
  EXPECT_EQ(rr[0], (IpRange{A("1.0.0.0"), A("1.255.255.255")}));
  EXPECT_EQ(rr[1], (IpRange{A("10.0.0.0"), A("10.0.1.255")}));
  EXPECT_EQ(rr[2], (IpRange{A("::"), A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}));
}

TEST(IpCidrSetTest, LookupsKeepFamiliesApart) {
  IpCidrSet set;
  ASSERT_FALSE(set.AddIpCidrForString("1.2.3.0/24"));
  ASSERT_FALSE(set.AddIpCidrForString("fe80::/64"));
  ASSERT_FALSE(set.Merge());
  EXPECT_TRUE(set.MatchIp(A("1.2.3.4")));
  // The mapped form is a 128-bit IPv6 address, so the IPv4 range must not take it.
  EXPECT_FALSE(set.MatchIp(A("::ffff:1.2.3.4")));
  EXPECT_FALSE(set.MatchIp(A("1.2.4.0")));
  EXPECT_FALSE(set.MatchIp(A("1.2.2.255")));
  EXPECT_TRUE(set.MatchIp(A("fe80::1%eth0")));
  EXPECT_FALSE(set.MatchIp(netip::Addr()));
}

TEST(IpCidrSetTest, BadInputIsRefusedAndEmptySetMatchesNothing) {
  IpCidrSet set;
  // A missing length, a length above 32, a host that is no address, and a zone inside a prefix.
  for (const char* bad : {"10.0.0.1", "10.0.0.0/33", "x/8", "fe80::1%eth0/64"}) {
    EXPECT_TRUE(set.AddIpCidrForString(bad)) << bad;
  }
  EXPECT_EQ(set.AddIpCidr(netip::Prefix()).Text(), "not valid ipcidr range: invalid Prefix");
  EXPECT_TRUE(set.IsEmpty());
  ASSERT_FALSE(set.Merge());
  EXPECT_FALSE(set.MatchIp(A("10.0.0.1")));
}

netip::Addr RandomAddr(std::mt19937_64& rng, bool v4) {
  if (v4) {
    // Few distinct first bytes, so that prefixes overlap and touch.
    return netip::Addr::From4({static_cast<std::uint8_t>(rng() % 4), static_cast<std::uint8_t>(rng()),
                               static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())});
  }
  std::array<std::uint8_t, 16> b{};
  b[0] = 0x20;
  b[1] = static_cast<std::uint8_t>(rng() % 3);
  for (int i = 2; i < 16; ++i) b[i] = static_cast<std::uint8_t>(rng());
  // Now and then the IPv4-mapped form, which stays an IPv6 address.
  if (rng() % 8 == 0) b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 1, 2, 3};
  return netip::Addr::From16(b);
}

// Random prefix lists of both families, merged in two rounds, against random
// addresses (the ends of each prefix among them): the set answers as a
// plain test of every prefix.
TEST(IpCidrSetTest, AgreesWithTestingEveryPrefix) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    IpCidrSet set;
    std::vector<netip::Prefix> prefixes;
    std::vector<netip::Addr> probes = {netip::Addr(), A("0.0.0.0"), A("255.255.255.255"), A("::"),
                                       A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")};
    const int count = static_cast<int>(rng() % 300);
    for (int i = 0; i < count; ++i) {
      const bool v4 = rng() % 2;
      const int bits = static_cast<int>(rng() % (v4 ? 33 : 129));
      const netip::Prefix p(RandomAddr(rng, v4), bits);
      ASSERT_FALSE(set.AddIpCidr(p)) << p.String();
      prefixes.push_back(p);
      // The prefix just added waits at the end of the list, behind the merged ranges, so back() is
      // its range. This must be read before the Merge below, which sorts it in among the others.
      const auto range = set.ToIpCidr().back();
      probes.push_back(range.from);
      probes.push_back(range.to);
      // Lookups see what the last Merge took in.
      if (i == count / 2) {
        ASSERT_FALSE(set.Merge());
      }
    }
    ASSERT_FALSE(set.Merge());
    for (int i = 0; i < 200; ++i) probes.push_back(RandomAddr(rng, rng() % 2));
    for (const netip::Addr& a : probes) {
      const bool want = std::any_of(prefixes.begin(), prefixes.end(), [&](const netip::Prefix& p) {
        // The invalid probe must match nothing, and equal bit lengths stop an IPv4-mapped probe
        // from counting for an IPv4 prefix.
        return a.IsValid() && p.addr().BitLen() == a.BitLen() && p.Contains(a);
      });
      EXPECT_EQ(set.MatchIp(a), want) << a.String() << " with " << prefixes.size() << " prefixes";
    }
    const auto ranges = set.ToIpCidr();
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      // Sorted, IPv4 first, neither overlapping nor touching within a family.
      const auto &a = ranges[i - 1], &b = ranges[i];
      EXPECT_TRUE(a.to.BitLen() < b.from.BitLen() || a.to.Next() < b.from) << a.to.String() << " " << b.from.String();
    }
  }
}

}  // namespace
}  // namespace harlix::component::cidr
