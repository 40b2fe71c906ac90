/*
 * Tests the enhancer on real pools and a real mapping, without any DNS traffic. The tests cover
 * the edges of the fake ranges, what each mode turns on, the order of name lookups with the effect
 * of a flush, and what a reload carries over.
 */
#include "Harlix/dns/enhancer.h"

#include <gtest/gtest.h>

#include "Harlix/dns/dns_testing.h"

namespace harlix::dns {
namespace {

using constant::DNSMode;
using testing::IP;

// Both results are dereferenced unchecked, so the prefix has to be one that parses and makes a
// valid pool.
component::fakeip::PoolPtr PoolOf(const char* prefix) {
  return *component::fakeip::New(*netip::Prefix::Parse(prefix), 1000);
}

// Both pools are handed over in either case; the flag alone decides whether the IPv6 one is kept.
ResolverEnhancerPtr FakeIP(bool ipv6) {
  return NewEnhancer(ipv6, DNSMode::kFakeIP, PoolOf("198.18.0.1/16"), PoolOf("fc00::/18"),
                     std::make_shared<component::fakeip::Skipper>(), false);
}

TEST(ResolverEnhancer, FakeAddressesAreThePrefixesWithoutGatewayAndLastAddress) {
  // The last address of fc00::/18: the prefix fixes the first group and two bits of the second,
  // and the 14 bits left, all set, give 3fff.
  const auto last6 = IP("fc00:3fff:ffff:ffff:ffff:ffff:ffff:ffff");
  const struct {
    const char* ip;
    bool fake, broadcast;  // with IPv6 on
    bool fake_without_ipv6;
  } cases[] = {
      {"198.18.0.5", true, false, true},   {"198.18.0.0", true, false, true},      {"198.18.0.2", true, false, true},
      {"198.18.0.1", false, false, false}, {"198.18.255.255", false, true, false}, {"10.0.0.1", false, false, false},
      {"fc00::5", true, false, false},     {"fc00::1", false, false, false},
  };
  auto with6 = FakeIP(true);
  auto without6 = FakeIP(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(with6->IsFakeIP(IP(c.ip)), c.fake);
    EXPECT_EQ(with6->IsFakeBroadcastIP(IP(c.ip)), c.broadcast);
    EXPECT_EQ(without6->IsFakeIP(IP(c.ip)), c.fake_without_ipv6);
  }
  EXPECT_TRUE(with6->IsFakeBroadcastIP(last6));
  EXPECT_FALSE(with6->IsFakeIP(last6));
  EXPECT_FALSE(without6->IsFakeBroadcastIP(last6));
  // The pool was passed in but not kept, which is why the IPv6 rows are not fake without the flag.
  EXPECT_EQ(without6->fakeIPPool6(), nullptr);
}

// Having a mapping and reporting it enabled are separate: kHosts gets a cache although
// MappingEnabled is false, and FindHostByIP still reads it.
TEST(ResolverEnhancer, ModesDecideWhatIsEnabledAndWhatIsFound) {
  const struct {
    DNSMode mode;
    bool fake_ip, mapping;
  } cases[] = {
      {DNSMode::kNormal, false, false},
      {DNSMode::kFakeIP, true, true},
      {DNSMode::kMapping, false, true},
      {DNSMode::kHosts, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.String());
    // The configuration makes pools only for fake-ip; given here anyway, they
    // show that the mode alone decides what is fake.
    auto e = NewEnhancer(true, c.mode, PoolOf("198.18.0.1/16"), nullptr, nullptr, false);
    EXPECT_EQ(e->FakeIPEnabled(), c.fake_ip);
    EXPECT_EQ(e->MappingEnabled(), c.mapping);
    EXPECT_EQ(e->IsFakeIP(IP("198.18.0.5")), c.fake_ip);
    EXPECT_EQ(e->mapping() != nullptr, c.mode != DNSMode::kNormal);
    if (e->mapping()) e->mapping()->Set(IP("192.0.2.9"), "mapped.example");
    EXPECT_EQ(e->FindHostByIP(IP("192.0.2.9")).second, c.mode != DNSMode::kNormal);
  }
}

TEST(ResolverEnhancer, FindsNamesInThePoolsThenInTheMapping) {
  auto e = FakeIP(true);
  const auto v4 = e->fakeIPPool()->Lookup("four.example");
  const auto v6 = e->fakeIPPool6()->Lookup("six.example");
  e->mapping()->Set(IP("192.0.2.1"), "real.example");
  EXPECT_EQ(e->FindHostByIP(v4), std::make_pair(std::string("four.example"), true));
  EXPECT_EQ(e->FindHostByIP(v6), std::make_pair(std::string("six.example"), true));
  EXPECT_EQ(e->FindHostByIP(IP("192.0.2.1")), std::make_pair(std::string("real.example"), true));
  EXPECT_FALSE(e->FindHostByIP(IP("192.0.2.2")).second);

  // An Error converts to true on failure, so the false expected here means that the flush
  // succeeded.
  ASSERT_FALSE(e->FlushFakeIP());
  EXPECT_FALSE(e->FindHostByIP(v4).second);
  EXPECT_FALSE(e->FindHostByIP(v6).second);
  EXPECT_TRUE(e->FindHostByIP(IP("192.0.2.1")).second);  // the mapping is not a pool
  // Flushing pools that are already empty succeeds, and so does flushing an enhancer that has
  // none.
  EXPECT_FALSE(e->FlushFakeIP());
  EXPECT_FALSE(NewEnhancer(false, DNSMode::kNormal, nullptr, nullptr, nullptr, false)->FlushFakeIP());
}

TEST(ResolverEnhancer, AReloadKeepsBindingsAndMappingButNotTheCursor) {
  auto old_one = NewEnhancer(false, DNSMode::kFakeIP, PoolOf("10.0.0.0/28"), nullptr, nullptr, false);
  const auto a = old_one->fakeIPPool()->Lookup("a.example");
  const auto b = old_one->fakeIPPool()->Lookup("b.example");
  old_one->mapping()->Set(IP("192.0.2.1"), "real.example");

  // Uses the same prefix as the old pool, so the copied bindings refer to addresses the new pool
  // can hand out.
  auto fresh = NewEnhancer(false, DNSMode::kFakeIP, PoolOf("10.0.0.0/28"), nullptr, nullptr, false);
  fresh->PatchFrom(*old_one);
  EXPECT_EQ(fresh->FindHostByIP(a).first, "a.example");
  EXPECT_EQ(fresh->FindHostByIP(b).first, "b.example");
  EXPECT_EQ(fresh->FindHostByIP(IP("192.0.2.1")).first, "real.example");
  // A name with a copied binding gets its old address back and does not advance the cursor, as the
  // next lookup shows.
  EXPECT_EQ(fresh->fakeIPPool()->Lookup("a.example"), a);

  // The new pool's cursor starts again: the first new name takes a's address.
  EXPECT_EQ(fresh->fakeIPPool()->Lookup("c.example"), a);
  // Handing a's address to c.example replaced the old binding, so a.example has to be given a
  // different address below.
  EXPECT_EQ(fresh->FindHostByIP(a).first, "c.example");
  EXPECT_NE(fresh->fakeIPPool()->Lookup("a.example"), a);
}

}  // namespace
}  // namespace harlix::dns
