#include "Harlix/component/cidr/ipcidr_set.h"

#include <gtest/gtest.h>

namespace harlix::component::cidr {
namespace {

netip::Addr A(std::string_view s) { return *netip::Addr::Parse(s); }

TEST(IpCidrSetTest, PrefixGivesItsWholeRange) {
  IpCidrSet set;
  ASSERT_FALSE(set.AddIpCidrForString("192.168.1.7/24"));
  ASSERT_FALSE(set.AddIpCidrForString("10.1.2.3/8"));
  ASSERT_FALSE(set.AddIpCidrForString("2001:db8::1/32"));
  ASSERT_FALSE(set.AddIpCidrForString("0.0.0.0/0"));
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
  EXPECT_FALSE(set.MatchIp(A("::ffff:1.2.3.4")));
  EXPECT_FALSE(set.MatchIp(A("1.2.4.0")));
  EXPECT_FALSE(set.MatchIp(A("1.2.2.255")));
  EXPECT_TRUE(set.MatchIp(A("fe80::1%eth0")));
  EXPECT_FALSE(set.MatchIp(netip::Addr()));
}

TEST(IpCidrSetTest, BadInputIsRefusedAndEmptySetMatchesNothing) {
  IpCidrSet set;
  for (const char* bad : {"10.0.0.1", "10.0.0.0/33", "x/8", "fe80::1%eth0/64"}) {
    EXPECT_TRUE(set.AddIpCidrForString(bad)) << bad;
  }
  EXPECT_EQ(set.AddIpCidr(netip::Prefix()).Text(), "not valid ipcidr range: invalid Prefix");
  EXPECT_TRUE(set.IsEmpty());
  ASSERT_FALSE(set.Merge());
  EXPECT_FALSE(set.MatchIp(A("10.0.0.1")));
}

}  // namespace
}  // namespace harlix::component::cidr
