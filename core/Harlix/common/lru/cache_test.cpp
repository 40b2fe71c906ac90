/*
 * Drives LruCache on a settable clock with a recorded list of evictions, so expiry, recency order
 * and callbacks are checked to the second without waiting. A test builds a Fixture with the
 * options it studies, moves now forward between calls, and compares hits, reported expiry and the
 * eviction list. The clock starts at second 1000, from which the expected expiries are counted.
 */
#include "Harlix/common/lru/cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harlix::common::lru {
namespace {

using Cache = LruCache<std::string, int>;
using Seconds = std::chrono::seconds;
using TimePoint = Cache::TimePoint;

TimePoint At(std::int64_t s) { return TimePoint(Seconds(s)); }

// A cache on a fake clock that records every eviction callback.
struct Fixture {
  // Tests assign this directly; the cache sees the new time the next time it reads its clock.
  std::int64_t now = 1000;
  std::vector<std::pair<std::string, int>> evicted;
  Cache cache;

  // The clock and the callback both capture this, so a Fixture must stay where it was built. The
  // cache's deleted copy constructor keeps it from being copied or moved.
  explicit Fixture(std::vector<Option> options)
      : cache(WithFakeClock(std::move(options)), [this](const std::string& k, int v) { evicted.emplace_back(k, v); }) {}

 private:
  // The clock goes last because options are applied in order, so it replaces the default and any
  // clock given earlier.
  std::vector<Option> WithFakeClock(std::vector<Option> options) {
    options.push_back(WithClock([this] { return now; }));
    return options;
  }
};

// An entry expires once now reaches its expiry: with age 10 and a Set at 1000 it is a hit at 1009
// and a miss at 1010.
TEST(LruCacheTest, ExpiryIsWholeSecondsAndHitsMayRenewIt) {
  struct Step {
    std::int64_t now;
    bool hit;
    std::int64_t expires;  // reported expiry second on a hit
  };
  struct Case {
    const char* name;
    std::vector<Option> options;
    std::vector<Step> steps;  // after Set("k") at second 1000
  };
  // Renewal counts from the hit, and the reported expiry is the renewed one: a get at 1005 gives
  // 1015, the next at 1014 gives 1024. Stale mode stops enforcing the expiry but still reports it,
  // and renews it when asked to.
  const std::vector<Case> cases = {
      {"age 10", {WithAge(10)}, {{1009, true, 1010}, {1010, false, 0}}},
      {"age 10, renew on get",
       {WithAge(10), WithUpdateAgeOnGet()},
       {{1005, true, 1015}, {1014, true, 1024}, {1024, false, 0}}},
      {"no age limit", {}, {{1'000'000'000, true, 0}}},
      {"stale", {WithAge(10), WithStale(true)}, {{1010, true, 1010}, {5000, true, 1010}}},
      {"stale, renew on get",
       {WithAge(10), WithStale(true), WithUpdateAgeOnGet()},
       {{1020, true, 1030}, {1040, true, 1050}}},
  };
  for (const Case& c : cases) {
    Fixture f(c.options);
    Cache& timed = f.cache;
    timed.Set("k", 7);
    for (const Step& s : c.steps) {
      f.now = s.now;
      auto [v, expires, hit] = timed.GetWithExpire("k");
      ASSERT_EQ(hit, s.hit) << c.name << " at " << s.now;
      if (hit) {
        EXPECT_EQ(v, 7) << c.name;
        EXPECT_EQ(expires, At(s.expires)) << c.name << " at " << s.now;
      }
    }
  }
}

// The given time is floored to whole seconds, so 1500.9 is stored as 1500. With age 0 the expiry
// is reported but not compared with the clock, so the get at 1500 still hits; with age 100 it
// misses.
TEST(LruCacheTest, GivenExpiryIsKeptButOnlyEnforcedWithAgeLimit) {
  for (std::int64_t age : {0, 100}) {
    Fixture f({WithAge(age)});
    f.cache.SetWithExpire("k", 1, At(1500) + std::chrono::milliseconds(900));
    f.now = 1499;
    EXPECT_EQ(f.cache.GetWithExpire("k"), std::make_tuple(1, At(1500), true)) << age;
    f.now = 1500;
    EXPECT_EQ(f.cache.Get("k").second, age == 0) << "expired at its expiry second, age " << age;
  }
}

TEST(LruCacheTest, SizeLimitRemovesLeastRecent) {
  struct Case {
    std::int64_t size;
    int stored;
    int want_held;
  };
  // Sizes 0 and -1 both mean no limit. With size 3 and ten keys, keys 0 to 6 are evicted in that
  // order, which makes seven callbacks with "0" first.
  for (const Case& c : {Case{0, 500, 500}, Case{-1, 500, 500}, Case{1, 2, 1}, Case{3, 10, 3}}) {
    Fixture f({WithSize(c.size)});
    for (int i = 0; i < c.stored; ++i) f.cache.Set(std::to_string(i), i);
    int held = 0;
    // Exist neither reorders nor removes entries, so counting this way leaves the cache as it was.
    for (int i = 0; i < c.stored; ++i) held += f.cache.Exist(std::to_string(i));
    EXPECT_EQ(held, c.want_held) << c.size;
    EXPECT_TRUE(f.cache.Exist(std::to_string(c.stored - 1))) << c.size;
    EXPECT_EQ(static_cast<int>(f.evicted.size()), c.stored - c.want_held) << c.size;
    if (!f.evicted.empty()) {
      EXPECT_EQ(f.evicted.front(), std::make_pair(std::string("0"), 0));
    }
  }
}

TEST(LruCacheTest, RecencyFollowsGetButNotExistOrOverwriteEviction) {
  struct Case {
    const char* touch;
    std::string want_evicted;
  };
  // Get and an overwriting Set move "a" to the recent end, leaving "b" as the oldest. Exist leaves
  // the order alone, so "a" is still the one to go.
  for (const Case& c : {Case{"Get", "b"}, Case{"Exist", "a"}, Case{"Set", "b"}}) {
    Fixture f({WithSize(2)});
    f.cache.Set("a", 1);
    f.cache.Set("b", 2);
    if (std::string(c.touch) == "Get") f.cache.Get("a");
    if (std::string(c.touch) == "Exist") f.cache.Exist("a");
    if (std::string(c.touch) == "Set") f.cache.Set("a", 10);  // overwrite in a full cache
    EXPECT_TRUE(f.evicted.empty()) << c.touch << ": nothing removed before a new key";
    f.cache.Set("c", 3);
    ASSERT_EQ(f.evicted.size(), 1u) << c.touch;
    EXPECT_EQ(f.evicted[0].first, c.want_evicted) << c.touch;
  }
}

TEST(LruCacheTest, ExistSeesExpiredEntryWithoutTouchingIt) {
  Fixture f({WithAge(10), WithSize(2)});
  f.cache.Set("a", 1);
  // The entry expired at 1010. Exist only looks at the index, so the entry stays until Get finds
  // it expired, removes it and runs the callback.
  f.now = 1011;
  EXPECT_TRUE(f.cache.Exist("a"));
  EXPECT_TRUE(f.evicted.empty());
  EXPECT_FALSE(f.cache.Get("a").second);
  EXPECT_FALSE(f.cache.Exist("a"));
  EXPECT_EQ(f.evicted, (std::vector<std::pair<std::string, int>>{{"a", 1}}));
}

TEST(LruCacheTest, SweepStopsAtFirstUnexpiredEntry) {
  Fixture f({WithAge(100)});
  f.cache.SetWithExpire("front", 1, At(2000));
  // Recency order and expiry order differ here: this entry expires first but sits behind one that
  // lasts until 2000. A sweep from the least-recent end therefore doesn't reach it, while a lookup
  // of its own key does.
  f.cache.SetWithExpire("behind", 2, At(1001));
  f.now = 1500;
  f.cache.Set("new", 3);
  EXPECT_TRUE(f.cache.Exist("behind")) << "an unexpired front entry stops the sweep";
  EXPECT_TRUE(f.evicted.empty());
  EXPECT_FALSE(f.cache.Get("behind").second);
  EXPECT_EQ(f.evicted.size(), 1u);

  f.now = 2000;  // "front" and "new" (expiring at 1600) have both expired
  f.cache.Set("other", 4);
  EXPECT_FALSE(f.cache.Exist("front"));
  EXPECT_FALSE(f.cache.Exist("new"));
  EXPECT_TRUE(f.cache.Exist("other"));
}

TEST(LruCacheTest, CallbackRunsForSingleRemovalsOnly) {
  Fixture f({WithSize(2), WithAge(10)});
  f.cache.Set("a", 1);
  f.cache.Set("a", 2);  // replaced value: no callback
  f.cache.Set("b", 3);
  f.cache.Set("c", 4);  // size eviction of a
  f.cache.Delete("b");
  f.cache.Delete("missing");
  // The callback receives the stored value 4, not the 0 that the function returns along with its
  // delete flag.
  f.cache.Compute("c", [](int, bool) { return std::make_pair(0, true); });
  f.cache.Set("d", 5);
  f.now = 1010;
  f.cache.Get("d");  // expired on lookup
  f.cache.Set("e", 6);
  f.cache.Clear();  // no callback
  EXPECT_EQ(f.evicted, (std::vector<std::pair<std::string, int>>{{"a", 2}, {"b", 3}, {"c", 4}, {"d", 5}}));
  EXPECT_FALSE(f.cache.Exist("e"));
}

TEST(LruCacheTest, ComputeCountsUpdatesAndDeletes) {
  // The sniffer's use: count failures up to 6.
  auto count = [](std::uint8_t old, bool) { return std::make_pair<std::uint8_t>(old < 6 ? old + 1 : 6, false); };
  LruCache<int, std::uint8_t> failures({WithSize(128), WithAge(600)});
  // Nine calls count 1 to 6 and then stay at 6, each building on the value the previous call
  // stored.
  for (int i = 0; i < 9; ++i) failures.Compute(1, count);
  EXPECT_EQ(failures.Get(1), std::make_pair<std::uint8_t>(6, true));

  Fixture f({});
  // The 9 is discarded: a delete request returns the default value and false, whether or not the
  // key was present.
  EXPECT_EQ(f.cache.Compute("x", [](int, bool) { return std::make_pair(9, true); }), std::make_pair(0, false));
  EXPECT_FALSE(f.cache.Exist("x")) << "deleting a missing key changes nothing";
  EXPECT_EQ(f.cache.Compute("x", [](int v, bool loaded) { return std::make_pair(loaded ? v : 41, false); }),
            std::make_pair(41, true));
  // Adding the flag to the old value proves both arguments at once: 41 plus true is 42.
  EXPECT_EQ(f.cache.Compute("x", [](int v, bool loaded) { return std::make_pair(v + loaded, false); }),
            std::make_pair(42, true));
  EXPECT_EQ(f.cache.Compute("x", [](int, bool) { return std::make_pair(0, true); }), std::make_pair(0, false));
  EXPECT_FALSE(f.cache.Exist("x"));
}

TEST(LruCacheTest, GetOrStoreReplacesExpiredEntry) {
  Fixture f({WithAge(10)});
  int made = 0;
  // Each call makes a new number, so the value shows whether make ran: 101 twice means the second
  // call was a hit.
  auto make = [&] { return 100 + ++made; };
  EXPECT_EQ(f.cache.GetOrStore("k", make), std::make_pair(101, false));
  EXPECT_EQ(f.cache.GetOrStore("k", make), std::make_pair(101, true));
  f.now = 1010;
  // The expired lookup evicts 101 with a callback before make runs, and the new entry expires at
  // 1010 + 10 = 1020.
  EXPECT_EQ(f.cache.GetOrStore("k", make), std::make_pair(102, false));
  EXPECT_EQ(f.evicted, (std::vector<std::pair<std::string, int>>{{"k", 101}}));
  EXPECT_EQ(std::get<1>(f.cache.GetWithExpire("k")), At(1020)) << "fresh expiry";
}

TEST(LruCacheTest, CloneToReplacesDestinationAndKeepsOrderAndExpiry) {
  Fixture src({WithAge(10), WithStale(true)});
  src.cache.Set("a", 1);
  src.now = 1005;
  src.cache.Set("b", 2);
  src.cache.Set("c", 3);
  src.cache.Get("a");  // recency: b, c, a

  Fixture dest({WithSize(2)});
  dest.cache.Set("old", 9);
  src.cache.CloneTo(dest.cache);
  EXPECT_FALSE(dest.cache.Exist("old"));
  EXPECT_TRUE(dest.evicted.empty()) << "discarded contents get no callback";
  // This lookup also makes "b" the most recent in dest, leaving the order c, a, b, so "c" is the
  // next to be evicted.
  EXPECT_EQ(std::get<1>(dest.cache.GetWithExpire("b")), At(1015)) << "expiry carried over";
  // Three entries in a cache of two, until the next new key removes one.
  EXPECT_TRUE(dest.cache.Exist("a") && dest.cache.Exist("b") && dest.cache.Exist("c"));
  // A new key evicts at most one entry for size, so four entries become three, still above the
  // limit of two.
  dest.cache.Set("d", 4);
  EXPECT_EQ(dest.evicted, (std::vector<std::pair<std::string, int>>{{"c", 3}}));
  EXPECT_TRUE(dest.cache.Exist("a") && dest.cache.Exist("b") && dest.cache.Exist("d"));
  EXPECT_TRUE(src.cache.Exist("c")) << "the source keeps its entries";
}

}  // namespace
}  // namespace harlix::common::lru
