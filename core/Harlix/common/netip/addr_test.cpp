#include "Harlix/common/netip/addr.h"

#include <gtest/gtest.h>

#include <string>

namespace harlix::netip {
namespace {

using namespace std::string_literals;

TEST(ParseText, TrailingBytesAfterANulAndSignedPrefixLengthsAreRefused) {
  struct Case {
    std::string text;
    bool addr_ok;
  } addrs[] = {
      {"1.2.3.4", true},
      {"1.2.3.4\0junk"s, false},
      {"::1\0x"s, false},
      {"fe80::1%eth0\0"s, false},
  };
  for (const auto& c : addrs) EXPECT_EQ(Addr::Parse(c.text).has_value(), c.addr_ok) << c.text.size();

  struct PrefixCase {
    std::string text;
    bool ok;
  } prefixes[] = {
      {"10.0.0.0/8", true},   {"10.0.0.0/0", true},   {"10.0.0.0/-0", false},   {"10.0.0.0/+8", false},
      {"10.0.0.0/08", false}, {"10.0.0.0/33", false}, {"10.0.0.0\0/8"s, false}, {"::/-0", false},
  };
  for (const auto& c : prefixes) EXPECT_EQ(Prefix::Parse(c.text).has_value(), c.ok) << c.text;

  EXPECT_FALSE(AddrPort::Parse("1.2.3.4\0:80"s).has_value());
}

// Text forms round-trip, IPv4 octets of every width among them.
TEST(AddrText, StringIsTheCanonicalForm) {
  const char* const forms[] = {"0.0.0.0", "255.255.255.255",        "1.20.100.9",     "127.0.0.1",   "10.0.0.255",
                               "::1",     "2001:db8::ff00:42:8329", "::ffff:1.2.3.4", "fe80::1%eth0"};
  for (const char* text : forms) {
    auto a = Addr::Parse(text);
    ASSERT_TRUE(a.has_value()) << text;
    EXPECT_EQ(a->String(), text);
  }
  EXPECT_EQ(Addr::Parse("::ffff:1.2.3.4")->Unmap().String(), "1.2.3.4");
  EXPECT_EQ(Addr().String(), "invalid IP");
}

// An IPv4-compatible address prints longer than it may be written
// ("::1:45" as "::0.1.0.69"): with a long zone the printed form still
// parses, with its zone kept; a zone beyond the bound is refused.
TEST(AddrText, LongZonesRoundTrip) {
  const std::string zone(60, 'a');
  auto ap = AddrPort::Parse("[::1:45%" + zone + "]:4");
  ASSERT_TRUE(ap.has_value());
  EXPECT_EQ(ap->String(), "[::0.1.0.69%" + zone + "]:4");
  auto again = AddrPort::Parse(ap->String());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *ap);
  EXPECT_EQ(again->addr().Zone(), zone);
  EXPECT_FALSE(Addr::Parse("::1%" + std::string(65, 'a')).has_value());
  EXPECT_FALSE(Addr::Parse(std::string(65, '0') + "::1").has_value());
}

}  // namespace
}  // namespace harlix::netip
