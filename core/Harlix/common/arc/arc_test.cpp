/*
 * Checks the cache by replaying short scripts of sets and gets and comparing its internal lists,
 * target p and live count after each step. The inspector reads the private lists directly, so
 * looking at the state does not count as an access and cannot reorder anything. Further tests
 * cover stored expiry and clearing.
 */
#include "Harlix/common/arc/arc.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace harlix::common::arc {

// The four lists (front first) and p of a cache.
struct ArcInspector {
  struct State {
    std::vector<std::string> t1, t2, b1, b2;
    std::int64_t p;
    friend bool operator==(const State&, const State&) = default;
    // GoogleTest finds this friend by argument-dependent lookup and prints readable lists when two
    // states differ.
    friend void PrintTo(const State& s, std::ostream* os) {
      auto print = [os](const char* name, const std::vector<std::string>& keys) {
        *os << name << "=[";
        for (const auto& k : keys) *os << k << " ";
        *os << "] ";
      };
      print("t1", s.t1);
      print("t2", s.t2);
      print("b1", s.b1);
      print("b2", s.b2);
      *os << "p=" << s.p;
    }
  };
  // Takes no lock, so it must not run while another thread uses the cache.
  template <class C>
  static State Of(const C& c) {
    auto keys = [](const auto& list) {
      std::vector<std::string> out;
      for (const auto* e : list) out.push_back(e->key);
      return out;
    };
    return State{keys(c.t1_), keys(c.t2_), keys(c.b1_), keys(c.b2_), c.p_};
  }
};

namespace {

using Cache = ARC<std::string, int>;
using State = ArcInspector::State;
using TimePoint = Cache::TimePoint;

// Long past, yet gets still hit, because the cache does not enforce expiry.
const TimePoint kExpiry = TimePoint(std::chrono::seconds(4000));

TEST(ArcTest, ScenariosFollowTheReplacementPolicy) {
  // Each step: an operation ("set k" or "get k"), whether a get hits, and the
  // cache's state after it.
  struct Step {
    std::string op;
    // Compared for gets only; on a set step it is just a placeholder.
    bool hit;
    // Written in the order t1, t2, b1, b2, p, with the most recent key first.
    State want;
    // Tells live entries from ghosts where the lists cannot: after "get b" misses on a ghost, b
    // sits in t2 without a value, so t1 and t2 hold two keys but the length is 1. The following
    // "set b" raises it to 2 with the lists unchanged.
    std::int64_t want_len;
  };
  struct Case {
    const char* name;
    std::int64_t size;
    std::vector<Step> steps;
  };
  // In the third case, c arrives when t1 alone fills the capacity of 2, so a is forgotten
  // outright. In the fourth, a already sits in t2, so t1 holds only b and the arrival of c demotes
  // b to a ghost in b1 instead.
  const std::vector<Case> cases = {
      {"capacity 1 forgets the older key",
       1,
       {{"set a", false, {{"a"}, {}, {}, {}, 0}, 1},
        {"set b", false, {{"b"}, {}, {}, {}, 0}, 1},
        {"get a", false, {{"b"}, {}, {}, {}, 0}, 1}}},
      {"capacity 0 counts as 1",
       0,
       {{"set a", false, {{"a"}, {}, {}, {}, 0}, 1}, {"set b", false, {{"b"}, {}, {}, {}, 0}, 1}}},
      {"first-time keys leave no ghosts",
       2,
       {{"set a", false, {{"a"}, {}, {}, {}, 0}, 1},
        {"set b", false, {{"b", "a"}, {}, {}, {}, 0}, 2},
        {"set c", false, {{"c", "b"}, {}, {}, {}, 0}, 2}}},
      {"ghost hits move p both ways",
       2,
       {{"set a", false, {{"a"}, {}, {}, {}, 0}, 1},
        {"get a", true, {{}, {"a"}, {}, {}, 0}, 1},
        {"set b", false, {{"b"}, {"a"}, {}, {}, 0}, 2},
        {"set c", false, {{"c"}, {"a"}, {"b"}, {}, 0}, 2},
        // b1 ghost: p grows, a is demoted to b2, the ghost b enters t2.
        {"get b", false, {{"c"}, {"b"}, {}, {"a"}, 1}, 1},
        {"set b", false, {{"c"}, {"b"}, {}, {"a"}, 1}, 2},
        // b2 ghost: p shrinks, c is demoted to b1.
        {"get a", false, {{}, {"a", "b"}, {"c"}, {}, 0}, 1},
        {"get b", true, {{}, {"b", "a"}, {"c"}, {}, 0}, 1}}},
      {"second access by set moves to t2",
       4,
       {{"set a", false, {{"a"}, {}, {}, {}, 0}, 1},
        {"set a", false, {{}, {"a"}, {}, {}, 0}, 1},
        {"get a", true, {{}, {"a"}, {}, {}, 0}, 1}}},
  };
  for (const Case& c : cases) {
    // A fresh cache per case keeps p and ghosts from leaking into the next one.
    Cache cache({WithSize(c.size)});
    for (const Step& s : c.steps) {
      // Both "set " and "get " are four characters long, so the rest is the key.
      const std::string key = s.op.substr(4);
      if (s.op.starts_with("set")) {
        cache.SetWithExpire(key, 1, kExpiry);
      } else {
        EXPECT_EQ(cache.Get(key).second, s.hit) << c.name << ": " << s.op;
      }
      EXPECT_EQ(ArcInspector::Of(cache), s.want) << c.name << ": " << s.op;
      EXPECT_EQ(cache.Len(), s.want_len) << c.name << ": " << s.op;
    }
  }
}

TEST(ArcTest, ExpiryIsStoredAndReturnedButNeverEnforced) {
  Cache cache({WithSize(2)});
  // Expiry is floored to whole seconds, so 10.7 s comes back as 10 s.
  const TimePoint past = TimePoint(std::chrono::seconds(10)) + std::chrono::milliseconds(700);
  cache.SetWithExpire("k", 5, past);
  EXPECT_EQ(cache.GetWithExpire("k"), std::make_tuple(5, TimePoint(std::chrono::seconds(10)), true));
  EXPECT_EQ(cache.GetWithExpire("missing"), std::make_tuple(0, TimePoint{}, false));
}

TEST(ArcTest, ClearForgetsGhostsAndKeepsCapacity) {
  Cache cache({WithSize(2)});
  cache.SetWithExpire("a", 1, kExpiry);
  // Moves a to t2; without this, c would push a out of t1 entirely and b would not become a ghost.
  cache.Get("a");
  cache.SetWithExpire("b", 1, kExpiry);
  cache.SetWithExpire("c", 1, kExpiry);
  cache.Get("b");  // a ghost hit moves p
  // Guards the test itself: if p were still 0, the check after Clear would not show that p is
  // reset.
  ASSERT_NE(ArcInspector::Of(cache).p, 0);
  cache.Clear();
  EXPECT_EQ(ArcInspector::Of(cache), (State{{}, {}, {}, {}, 0}));
  EXPECT_EQ(cache.Len(), 0);
  // Three new keys against a capacity of 2: x is dropped when z arrives.
  for (const char* k : {"x", "y", "z"}) cache.SetWithExpire(k, 1, kExpiry);
  EXPECT_EQ(cache.Len(), 2) << "capacity 2 kept";
}

}  // namespace
}  // namespace harlix::common::arc
