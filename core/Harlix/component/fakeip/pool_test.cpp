/*
 * Checks the pool on its in-memory store, and the filter that decides which names get no fake
 * address. Small prefixes make the cursor wrap after a few lookups, and a tiny store size forces
 * eviction. The expected addresses follow from the order of the Lookup calls, so adding or moving
 * one shifts those after it.
 */
#include "Harlix/component/fakeip/pool.h"

#include <gtest/gtest.h>

#include "Harlix/component/fakeip/skipper.h"
#include "Harlix/component/trie/domain.h"

namespace harlix::component::fakeip {
namespace {

netip::Addr IP(const char* s) { return *netip::Addr::Parse(s); }
// Dereferences the result unchecked, so it is only for prefixes that New accepts.
PoolPtr Make(const char* prefix, int size = 1000) { return *New(*netip::Prefix::Parse(prefix), size); }

TEST(Pool, HandsOutAddressesInOrderOnePerName) {
  auto p = Make("198.18.0.1/16");
  EXPECT_EQ(p->Gateway(), IP("198.18.0.1"));
  EXPECT_EQ(p->Broadcast(), IP("198.18.255.255"));
  EXPECT_EQ(p->IPNet().String(), "198.18.0.1/16");
  // The first four addresses of the prefix are kept back, so names start at network + 4.
  EXPECT_EQ(p->Lookup("one.example"), IP("198.18.0.4"));
  EXPECT_EQ(p->Lookup("two.example"), IP("198.18.0.5"));
  EXPECT_EQ(p->Lookup("ONE.Example"), IP("198.18.0.4"));
  EXPECT_EQ(p->LookBack(IP("198.18.0.5")), std::make_pair(std::string("two.example"), true));
  EXPECT_FALSE(p->LookBack(IP("198.18.0.6")).second);
  EXPECT_TRUE(p->Exist(IP("198.18.0.4")));
}

TEST(Pool, StartsAgainFromTheFirstAddressAndDropsTheOldName) {
  // Leaves three addresses to hand out, .4 to .6, so the fourth name wraps.
  auto p = Make("10.0.0.0/29");
  EXPECT_EQ(p->Lookup("a"), IP("10.0.0.4"));
  EXPECT_EQ(p->Lookup("b"), IP("10.0.0.5"));
  EXPECT_EQ(p->Lookup("c"), IP("10.0.0.6"));
  EXPECT_EQ(p->Lookup("d"), IP("10.0.0.4"));
  EXPECT_EQ(p->LookBack(IP("10.0.0.4")).first, "d");
  EXPECT_EQ(p->Lookup("a"), IP("10.0.0.5"));  // a lost its address; b loses its own
  EXPECT_FALSE(p->LookBack(IP("10.0.0.5")).first == "b");
  EXPECT_EQ(p->Lookup("b"), IP("10.0.0.6"));
}

TEST(Pool, RefusesPrefixesWithoutRoom) {
  // In each of these, network + 4 lies beyond the prefix's last address.
  for (const char* prefix : {"10.0.0.0/30", "10.0.0.0/31", "10.0.0.0/32", "2001:db8::/126"}) {
    auto p = New(*netip::Prefix::Parse(prefix), 10);
    ASSERT_FALSE(p) << prefix;
    EXPECT_EQ(p.error().Text(), "ipnet don't have valid ip");
  }
  // The smallest IPv6 prefix with room: ::4 to ::6 can be handed out and ::7 is the last address.
  auto v6 = Make("fc00::/125");
  EXPECT_EQ(v6->Lookup("x"), IP("fc00::4"));
  EXPECT_EQ(v6->Broadcast(), IP("fc00::7"));
}

TEST(Pool, FlushForgetsEveryBindingAndCloneCopiesThem) {
  auto p = Make("198.18.0.0/16");
  p->Lookup("a.example");
  p->Lookup("b.example");
  auto next = Make("198.18.0.0/16");
  next->CloneFrom(*p);
  EXPECT_EQ(next->LookBack(IP("198.18.0.5")).first, "b.example");
  // The cursor is not carried over: the first new name takes the first address.
  EXPECT_EQ(next->Lookup("c.example"), IP("198.18.0.4"));
  // The copied a.example held this address and is displaced by c.example.
  EXPECT_FALSE(next->LookBack(IP("198.18.0.4")).first == "a.example");

  // An Error is true when it holds a failure, so false means the flush worked.
  EXPECT_FALSE(p->FlushFakeIP());
  EXPECT_FALSE(p->LookBack(IP("198.18.0.5")).second);
  EXPECT_EQ(p->Lookup("z.example"), IP("198.18.0.4"));
}

TEST(Pool, MemoryStoreEvictsByItsSize) {
  // With room for two entries in each direction, binding c evicts a, the least recently used,
  // though the prefix has plenty of addresses left.
  auto p = Make("198.18.0.0/16", 2);
  p->Lookup("a");
  p->Lookup("b");
  p->Lookup("c");
  EXPECT_FALSE(p->LookBack(IP("198.18.0.4")).second);
  EXPECT_EQ(p->Lookup("c"), IP("198.18.0.6"));
}

// Adapts a domain trie holding one pattern to the matcher interface that Skipper takes. The stored
// value carries no data; finding one at all is the match.
class TrieMatcher final : public constant::DomainMatcher {
 public:
  explicit TrieMatcher(const char* pattern) { (void)trie_.Insert(pattern, trie::Empty{}); }
  bool MatchDomain(std::string_view d) const override { return trie_.Search(d) != nullptr; }

 private:
  trie::DomainTrie<trie::Empty> trie_;
};

TEST(Skipper, BlacklistSkipsMatchesWhitelistSkipsTheRest) {
  Skipper s{{std::make_shared<TrieMatcher>("+.example.com")}, constant::FilterMode::kWhiteList};
  EXPECT_FALSE(s.ShouldSkipped("a.example.com"));
  EXPECT_TRUE(s.ShouldSkipped("a.example.org"));
  // The matcher stays the same and only the mode changes, so both answers must turn around.
  s.Mode = constant::FilterMode::kBlackList;
  EXPECT_TRUE(s.ShouldSkipped("a.example.com"));
  EXPECT_FALSE(s.ShouldSkipped("a.example.org"));
}

}  // namespace
}  // namespace harlix::component::fakeip
