/*
 * Tests Map through its public calls, with MapInspector, a friend of Map, reading the table behind
 * them. Tests about buckets choose their keys by the bucket they hash to, because each table draws
 * its own seed; such a choice holds only until the next resize. The inspector takes no chain lock
 * and no epoch guard, so its walks belong where no other thread is changing the map. The later
 * tests race threads on one map or count live objects, to check what readers see and that replaced
 * values are destroyed.
 */
#include "Harlix/common/xsync/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Harlix/common/netip/addr.h"

namespace harlix::common::xsync {

// Reaches into a map's current table, for checks the public interface hides.
struct MapInspector {
  // Reads the pointer without Init, so asking does not make the table as Current does.
  template <class M>
  static bool HasTable(const M& m) {
    return m.table_.load() != nullptr;
  }
  // Runs Init first, so the result is never null, but a fresh map gains its table by being
  // inspected. Nothing pins the table: after a resize the pointer refers to a retired one.
  template <class M>
  static auto* Current(const M& m) {
    m.Init();
    return m.table_.load();
  }
  template <class M>
  static std::size_t Len(const M& m) {
    return Current(m)->len;
  }
  template <class M>
  static std::pair<std::int64_t, std::int64_t> GrowthsAndShrinks(const M& m) {
    return {m.total_growths_.load(), m.total_shrinks_.load()};
  }
  template <class M>
  static std::size_t Stripes(const M& m) {
    return Current(m)->stripes;
  }
  template <class M>
  static std::uint64_t Seed(const M& m) {
    return Current(m)->seed;
  }
  // The index comes from the current table's seed and length, so it goes stale when a resize
  // replaces the table.
  template <class M, class K>
  static std::size_t BucketOf(const M& m, const K& key) {
    return M::Locate(Current(m), key).index;
  }
  // (bucket position in the chain, slot) of key, or (-1, -1).
  template <class M, class K>
  static std::pair<int, int> PlaceOf(const M& m, const K& key) {
    int depth = 0;
    // Compares the key in every slot and ignores the tags, so it finds an entry even where a wrong
    // tag would hide it from Load.
    for (auto* b = M::Locate(Current(m), key).root; b != nullptr; b = b->next.load(), ++depth) {
      for (int j = 0; j < map_internal::kEntriesPerBucket; ++j) {
        auto* e = b->entries[j].load();
        if (e != nullptr && e->key == key) return {depth, j};
      }
    }
    return {-1, -1};
  }
  // The root counts too: 1 means no overflow bucket. Emptied overflow buckets still count, because
  // deletion leaves them linked.
  template <class M>
  static int ChainLength(const M& m, std::size_t bucket) {
    int n = 0;
    for (auto* b = &Current(m)->buckets[bucket]; b != nullptr; b = b->next.load()) ++n;
    return n;
  }
  template <class M>
  static SmallMutex& RootLock(M& m, std::size_t bucket) {
    return Current(m)->buckets[bucket].mu;
  }
  // Asks for growth without needing a full chain. Resize reads the known table only for shrink
  // requests, so known_table may already be retired.
  template <class M>
  static void Grow(M& m, const void* known_table) {
    m.Resize(static_cast<const typename M::Table*>(known_table), map_internal::resizeGrow);
  }
  template <class M>
  static const void* Table(const M& m) {
    return Current(m);
  }
  // Imitates a running resize. The flag changes under resize_mu_, as in Resize, so a waiter cannot
  // test it and then miss the notification.
  template <class M>
  static void SetResizing(M& m, bool on) {
    {
      std::lock_guard lock(m.resize_mu_);
      m.resizing_.store(on);
    }
    m.resize_cond_.notify_all();
  }
};

namespace {

using IntMap = Map<std::uint64_t, std::uint64_t>;
using I = MapInspector;
using P = std::pair<std::uint64_t, bool>;

// Keys, counted up from `from`, that land in root bucket `bucket` of m's table.
std::vector<std::uint64_t> KeysInBucket(const IntMap& m, std::size_t bucket, int n, std::uint64_t from = 1'000'000) {
  std::vector<std::uint64_t> keys;
  // The default start of 1,000,000 keeps these keys apart from the small ones that tests count up
  // from 0. In a 32-bucket table about one key in 32 matches.
  for (std::uint64_t k = from; static_cast<int>(keys.size()) < n; ++k) {
    if (I::BucketOf(m, k) == bucket) keys.push_back(k);
  }
  return keys;
}

// Inserts keys 0, 1, ... until the table has `len` buckets; returns the keys.
std::vector<std::uint64_t> FillUntilLen(IntMap& m, std::size_t len) {
  std::vector<std::uint64_t> keys;
  // The key that triggers the growth is returned too, since its Store retries on the new table.
  // The 100,000 cap ends the loop if growth never comes.
  for (std::uint64_t k = 0; I::Len(m) < len && k < 100'000; ++k) {
    m.Store(k, k);
    keys.push_back(k);
  }
  return keys;
}

TEST(MapTest, FirstOperationOnZeroValueMakesSmallestTable) {
  const std::vector<std::pair<const char*, std::function<void(IntMap&)>>> ops = {
      {"Load", [](IntMap& m) { m.Load(1); }},
      {"Size", [](IntMap& m) { m.Size(); }},
      {"Delete", [](IntMap& m) { m.Delete(1); }},
      {"Range", [](IntMap& m) { m.Range([](auto, auto) { return true; }); }},
      {"Clear", [](IntMap& m) { m.Clear(); }},
  };
  for (const auto& [name, op] : ops) {
    IntMap m;
    op(m);
    // Load, Size and Range leave a fresh map without a table, so for them Len makes it here
    // through Current; Delete and Clear have made it already.
    EXPECT_EQ(I::Len(m), 32u) << name;
    // 32 >> 10 is 0, which StripeCount raises to its minimum of 8.
    EXPECT_EQ(I::Stripes(m), 8u) << name;
    EXPECT_EQ(m.Size(), 0) << name;
  }
}

// Reads of a map nothing was stored in allocate nothing: a proxy list reads
// one such map per proxy, and a table each (with a seed from the system's
// random source) made a list of 100,000 proxies cost hundreds of megabytes.
TEST(MapTest, ReadsOfAFreshMapMakeNoTable) {
  IntMap m;
  EXPECT_FALSE(m.Load(1).second);
  EXPECT_EQ(m.Size(), 0);
  int visits = 0;
  m.Range([&](auto, auto) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
  // HasTable is needed here, as Len or Seed would make the very table whose absence is checked.
  EXPECT_FALSE(I::HasTable(m));
  m.Store(1, 2);
  EXPECT_TRUE(I::HasTable(m));
  EXPECT_EQ(m.Load(1), std::make_pair(std::uint64_t{2}, true));
  EXPECT_EQ(m.Size(), 1);
}

TEST(MapTest, OperationsReportWhatTheyFoundAndChanged) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Load("a"), std::make_pair(0, false));
  EXPECT_EQ(m.LoadOrStore("a", 1), std::make_pair(1, false));
  EXPECT_EQ(m.LoadOrStore("a", 2), std::make_pair(1, true));
  int calls = 0;
  // A hit returns from the lookup made before the chain lock, so the value function is not
  // reached.
  EXPECT_EQ(m.LoadOrStoreFn("a", [&] { return ++calls; }), std::make_pair(1, true));
  EXPECT_EQ(calls, 0) << "the value function runs only for an absent key";
  EXPECT_EQ(m.LoadOrStoreFn("b", [&] { return 10 + ++calls; }), std::make_pair(11, false));
  m.Store("a", 3);
  EXPECT_EQ(m.Load("a"), std::make_pair(3, true));
  EXPECT_EQ(m.Size(), 2);
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(3, true));
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(0, false));
  m.Delete("b");
  m.Delete("b");
  EXPECT_EQ(m.Load("b"), std::make_pair(0, false));
  EXPECT_EQ(m.Size(), 0);
}

TEST(MapTest, AddressKeysCompareByValue) {
  Map<netip::AddrPort, int> m;
  m.Store(*netip::AddrPort::Parse("[fe80::1%eth0]:53"), 1);
  m.Store(*netip::AddrPort::Parse("127.0.0.1:53"), 2);
  EXPECT_EQ(m.Load(*netip::AddrPort::Parse("[fe80::1%eth0]:53")), std::make_pair(1, true));
  // Each miss below differs from a stored key in one respect: another zone, no zone, another port,
  // or the IPv6-mapped form of the IPv4 address.
  EXPECT_EQ(m.Load(*netip::AddrPort::Parse("[fe80::1%eth1]:53")).second, false);
  EXPECT_EQ(m.Load(*netip::AddrPort::Parse("[fe80::1]:53")).second, false);
  EXPECT_EQ(m.Load(*netip::AddrPort::Parse("127.0.0.1:53")), std::make_pair(2, true));
  EXPECT_EQ(m.Load(*netip::AddrPort::Parse("127.0.0.1:54")).second, false);
  EXPECT_EQ(m.Load(*netip::AddrPort::Parse("[::ffff:127.0.0.1]:53")).second, false);
}

TEST(MapTest, FullChainGrowsOnlyAboveThreshold) {
  // `others` keys elsewhere, five keys filling bucket 0, then a sixth key for
  // bucket 0: the map holds others + 5 entries when the sixth arrives.
  struct Case {
    int others;
    std::size_t want_len;
    int want_chain;  // length of bucket 0's chain before any growth
  };
  // GrowThreshold(32) is 32 * 5 * 3 / 4 = 120, and growth needs a count above it. With 115 others
  // the sixth key finds 120 entries and gets an overflow bucket; with 116 it finds 121 and the
  // table doubles.
  for (const Case& c : {Case{115, 32, 2}, Case{116, 64, 1}}) {
    IntMap m;
    m.Load(0);
    std::vector<std::uint64_t> keys;
    for (std::uint64_t k = 0; static_cast<int>(keys.size()) < c.others; ++k) {
      if (I::BucketOf(m, k) != 0) keys.push_back(k);
    }
    for (auto k : keys) m.Store(k, k);
    auto target = KeysInBucket(m, 0, 6);
    for (auto k : target) m.Store(k, k);
    EXPECT_EQ(I::Len(m), c.want_len) << c.others;
    // After growth the new seed scatters the six keys, so the length of bucket 0's chain is known
    // only where the table stayed at 32.
    if (c.want_len == 32) {
      EXPECT_EQ(I::ChainLength(m, 0), c.want_chain);
    }
    EXPECT_EQ(m.Size(), c.others + 6);
    for (auto k : keys) EXPECT_EQ(m.Load(k), std::make_pair(k, true));
    for (auto k : target) EXPECT_EQ(m.Load(k), std::make_pair(k, true));
  }
}

TEST(MapTest, InsertionIntoFreeSlotNeverGrows) {
  IntMap m;
  m.Load(0);
  std::vector<int> per_bucket(32);
  int stored = 0;
  for (std::uint64_t k = 0; stored < 159; ++k) {
    auto b = I::BucketOf(m, k);
    // Skipping keys of full buckets gives every store a free slot, and DoCompute checks the growth
    // threshold only when the chain has none. 159 is one short of the 32 * 5 = 160 root slots.
    if (per_bucket[b] == 5) continue;
    ++per_bucket[b];
    m.Store(k, k);
    ++stored;
  }
  EXPECT_EQ(I::Len(m), 32u) << "159 entries, far above 120, but every chain had room";
  EXPECT_EQ(m.Size(), 159);
  // 159 entries fill at least 31 of the 32 buckets, so this search ends.
  std::size_t full = 0;
  while (per_bucket[full] != 5) ++full;
  // This chain is full and 159 is above 120, so the store doubles the table before inserting.
  m.Store(KeysInBucket(m, full, 1)[0], 0);
  EXPECT_EQ(I::Len(m), 64u);
}

TEST(MapTest, DeletionThatEmptiesBucketShrinksOnceAtThreshold) {
  struct Case {
    std::size_t len;
    int remaining;
    std::size_t want_len;
  };
  // ShrinkThreshold gives 64 * 5 / 128 = 2 and 128 * 5 / 128 = 5, and a count equal to the
  // threshold still shrinks. The cases sit on each threshold and one above it.
  const Case cases[] = {
      {64, 2, 32},   {64, 3, 64},  {128, 5, 64},
      {128, 6, 128}, {128, 2, 64},  // one request halves once, though 2 also fits 32 buckets
  };
  for (const Case& c : cases) {
    IntMap m;
    auto keys = FillUntilLen(m, c.len);
    ASSERT_EQ(I::Len(m), c.len);
    // Keep one key in each of the fullest chains without overflow; their
    // other keys are deleted late, which never empties a bucket. `last` is
    // alone in its bucket by then and its deletion asks for the shrink.
    std::map<std::size_t, std::vector<std::uint64_t>> by_bucket;
    // Grouping waits until growth is over, because each new table has its own seed and moves the
    // keys.
    for (auto k : keys) by_bucket[I::BucketOf(m, k)].push_back(k);
    std::vector<std::vector<std::uint64_t>> groups;
    for (auto& [b, ks] : by_bucket) {
      // Five keys or fewer sit in the root bucket alone. In a longer chain, deleting companions
      // could empty one of its buckets and ask for a shrink too early.
      if (ks.size() <= map_internal::kEntriesPerBucket) groups.push_back(ks);
    }
    // The largest groups come first, so that the kept chains bring enough companions to hold the
    // count above the threshold.
    std::sort(groups.begin(), groups.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
    std::vector<std::uint64_t> keep, companions;
    for (int i = 0; i < c.remaining; ++i) {
      keep.push_back(groups[i][0]);
      companions.insert(companions.end(), groups[i].begin() + 1, groups[i].end());
    }
    const std::uint64_t last = groups[c.remaining][0];
    // While the companions remain, the count stays above the shrink threshold, so the deletions in
    // the next loop may empty buckets without shrinking the table.
    ASSERT_GT(c.remaining + 1 + static_cast<int>(companions.size()), map_internal::ShrinkThreshold(c.len));
    for (auto k : keys) {
      if (k != last && std::find(keep.begin(), keep.end(), k) == keep.end() &&
          std::find(companions.begin(), companions.end(), k) == companions.end()) {
        m.Delete(k);
      }
    }
    for (auto k : companions) m.Delete(k);
    ASSERT_EQ(I::Len(m), c.len) << "nothing shrinks before the last deletion; " << c.len << " buckets, " << c.remaining
                                << " left";
    // This empties a bucket when only c.remaining entries are left, so the threshold alone decides
    // the outcome.
    m.Delete(last);
    EXPECT_EQ(I::Len(m), c.want_len) << c.len << " buckets, " << c.remaining << " left";
    for (auto k : keep) EXPECT_EQ(m.Load(k), std::make_pair(k, true));
  }
}

TEST(MapTest, SmallestTableNeverShrinks) {
  IntMap m;
  m.Store(1, 1);
  // The bucket empties at a count of 0, within ShrinkThreshold(32) = 160 / 128 = 1, so it is the
  // minimum length that keeps the table at 32.
  m.Delete(1);
  EXPECT_EQ(I::Len(m), 32u);
}

TEST(MapTest, EmptiedBucketStaysInChainAndIsReusedFirst) {
  IntMap m;
  m.Load(0);
  auto keys = KeysInBucket(m, 3, 7);
  for (int i = 0; i < 6; ++i) m.Store(keys[i], i);
  // Five keys fill the root, so the sixth opens an overflow bucket and takes its slot 0.
  EXPECT_EQ(I::PlaceOf(m, keys[5]), std::make_pair(1, 0));
  for (int i = 0; i < 5; ++i) m.Delete(keys[i]);
  // The root is now empty, yet keys[5] still sits behind it in the overflow bucket.
  EXPECT_EQ(I::ChainLength(m, 3), 2);
  EXPECT_EQ(I::Len(m), 32u);
  m.Store(keys[6], 6);
  EXPECT_EQ(I::PlaceOf(m, keys[6]), std::make_pair(0, 0)) << "first empty slot, root first";
  // This empties the overflow bucket, which stays linked. The next key takes slot 1 of the root,
  // as keys[6] holds slot 0.
  m.Delete(keys[5]);
  m.Store(keys[2], 2);
  EXPECT_EQ(I::PlaceOf(m, keys[2]), std::make_pair(0, 1));
  EXPECT_EQ(I::ChainLength(m, 3), 2);
}

TEST(MapTest, LockFreePathsDoNotWaitForChainLock) {
  // With the chain lock of the key's bucket held elsewhere, lookups, hits of
  // LoadOrStore and misses of LoadAndDelete and Delete still complete.
  IntMap m;
  m.Load(0);
  auto keys = KeysInBucket(m, 5, 2);
  const std::uint64_t present = keys[0], absent = keys[1];
  m.Store(present, 7);
  const std::vector<std::pair<const char*, std::function<bool()>>> ops = {
      {"Load", [&] { return m.Load(present) == P(7, true); }},
      {"LoadOrStore hit", [&] { return m.LoadOrStore(present, 9).second; }},
      {"LoadOrStoreFn hit", [&] { return m.LoadOrStoreFn(present, [] { return 9u; }).second; }},
      {"LoadAndDelete miss", [&] { return !m.LoadAndDelete(absent).second; }},
      {"Delete miss",
       [&] {
         m.Delete(absent);
         return true;
       }},
  };
  // The reference points into the current table. It stays valid because nothing in this test
  // resizes the map.
  SmallMutex& lock = I::RootLock(m, 5);
  for (const auto& [name, op] : ops) {
    lock.lock();
    auto done = std::async(std::launch::async, op);
    bool finished = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Unlocking before get() lets an operation that did wait finish, so the test fails instead of
    // hanging.
    lock.unlock();
    EXPECT_TRUE(finished) << name;
    EXPECT_TRUE(done.get()) << name;
  }
}

TEST(MapTest, ConcurrentLoadOrStoreFnRunsOneValueFunction) {
  for (int round = 0; round < 200; ++round) {
    // A new map each round makes the two calls race in Init for the first table as well.
    IntMap m;
    std::atomic<int> calls{0};
    std::barrier start(2);
    auto run = [&](std::uint64_t mine) {
      start.arrive_and_wait();
      // Both calls may miss in the lookup before the lock. The second one to lock the chain then
      // finds the entry in its locked search and returns that value without calling this function.
      return m.LoadOrStoreFn(42, [&] {
        calls.fetch_add(1);
        return mine;
      });
    };
    auto a = std::async(std::launch::async, run, 1);
    auto b = std::async(std::launch::async, run, 2);
    auto ra = a.get(), rb = b.get();
    ASSERT_EQ(calls.load(), 1);
    ASSERT_NE(ra.second, rb.second) << "exactly one call stored";
    ASSERT_EQ(ra.first, rb.first) << "the loser returns the winner's value";
  }
}

TEST(MapTest, TwoGrowthRequestsOnSameTableBothDouble) {
  IntMap m;
  m.Store(1, 1);
  const void* known = I::Table(m);
  I::Grow(m, known);
  // The known table is already retired here. Resize doubles the current table instead, so the
  // length goes from 64 to 128.
  I::Grow(m, known);
  EXPECT_EQ(I::Len(m), 128u);
  EXPECT_EQ(m.Load(1), P(1, true));
  EXPECT_EQ(m.Size(), 1);
}

TEST(MapTest, ClearEmptiesWithNewSeedButNotDuringResize) {
  IntMap m;
  auto keys = FillUntilLen(m, 64);
  const std::uint64_t seed = I::Seed(m);

  I::SetResizing(m, true);
  // Clear finds the flag set, waits for it to drop and then returns without making a table.
  auto clear = std::async(std::launch::async, [&] { m.Clear(); });
  EXPECT_EQ(clear.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "Clear waits for the running resize";
  I::SetResizing(m, false);
  clear.get();
  EXPECT_EQ(m.Size(), static_cast<std::int64_t>(keys.size())) << "the waiting Clear is dropped";

  m.Clear();
  EXPECT_EQ(I::Len(m), 32u);
  EXPECT_EQ(I::Stripes(m), 8u);
  // Every new table draws a seed, so a clear also changes which bucket a key belongs to.
  EXPECT_NE(I::Seed(m), seed);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_FALSE(m.Load(keys[0]).second);
}

TEST(MapTest, RangeVisitsEachKeyOnceAndStopsWhenAsked) {
  IntMap m;
  for (std::uint64_t k = 0; k < 500; ++k) m.Store(k, k * 3);
  struct Case {
    int stop_after;  // visitor answers false on this visit; 0 = never
    int want_visits;
  };
  for (const Case& c : {Case{0, 500}, Case{1, 1}, Case{37, 37}}) {
    // A multiset keeps repeated keys, so a key visited twice shows up as a size difference against
    // the set below.
    std::multiset<std::uint64_t> seen;
    m.Range([&](std::uint64_t k, std::uint64_t v) {
      EXPECT_EQ(v, k * 3);
      seen.insert(k);
      // The size is at least 1 after the insert, so a stop_after of 0 never matches and the walk
      // runs to its end.
      return static_cast<int>(seen.size()) != c.stop_after;
    });
    EXPECT_EQ(static_cast<int>(seen.size()), c.want_visits);
    EXPECT_EQ(std::set<std::uint64_t>(seen.begin(), seen.end()).size(), seen.size());
  }
}

TEST(MapTest, RangeVisitorMayChangeTheMap) {
  IntMap m;
  for (std::uint64_t k = 0; k < 300; ++k) m.Store(k, k);
  int visits = 0;
  m.Range([&](std::uint64_t k, std::uint64_t v) {
    ++visits;
    EXPECT_EQ(k, v);
    // The epoch guard held by Range keeps the listed entries readable after they are deleted here.
    m.Delete(k);
    m.Delete((k + 150) % 300);  // a key of a chain already listed is still visited
    return true;
  });
  // The keys form 150 pairs (k, k + 150), and only a visit to one of a pair deletes either, so
  // each pair gets at least one visit. Both are visited when the partner was already listed, or
  // when a shrink left the walk on the old table, where later deletions do not show.
  EXPECT_GE(visits, 150);
  EXPECT_LE(visits, 300);
  EXPECT_EQ(m.Size(), 0);
  // Deleting down to nothing shrinks the table during the walk; the walk
  // finishes on the retired table.
  EXPECT_EQ(I::Len(m), 32u);
}

// Counts live instances, to check that every replaced or removed value is
// eventually freed and none twice.
struct Tracked {
  // Atomic because values are destroyed on the reclaimer's thread as well as on the test's
  // threads.
  static inline std::atomic<std::int64_t> live{0};
  std::uint64_t key = 0;
  Tracked() { live.fetch_add(1); }
  explicit Tracked(std::uint64_t k) : key(k) { live.fetch_add(1); }
  // Declaring this copy constructor leaves the type without a move constructor, so moving a value
  // also copies it and is counted here.
  Tracked(const Tracked& o) : key(o.key) { live.fetch_add(1); }
  // Assignment neither starts nor ends an object's life, so the count stays as it is.
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { live.fetch_sub(1); }
};

TEST(MapTest, StressMixedOperationsFromEightThreads) {
  constexpr int kThreads = 8;
  constexpr std::uint64_t kKeys = 2048;
  const auto duration = std::chrono::milliseconds(1500);
  {
    Map<std::uint64_t, Tracked> m;
    std::atomic<bool> stop{false}, drain{false};
    std::atomic<std::int64_t> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // A fixed seed per thread repeats the same random sequence in each run, though the
        // interleaving still varies.
        std::mt19937_64 rng(t);
        while (!stop.load(std::memory_order_relaxed)) {
          const bool draining = drain.load(std::memory_order_relaxed);
          const std::uint64_t k = rng() % kKeys;
          switch (rng() % 10) {
            case 0:
            case 1:
              // Each value carries its own key, so a value read under another key reveals a
              // mixed-up or reused entry.
              if (!draining) m.Store(k, Tracked(k));
              break;
            case 2:
              if (draining) break;
              // The result needs no check of ok: whether found or just stored, the value must
              // carry k.
              if (auto [v, ok] = m.LoadOrStore(k, Tracked(k)); v.key != k) bad.fetch_add(1);
              break;
            case 3:
            case 4:
              // A miss returns a default value with key 0, so the key is compared only on a hit.
              if (auto [v, ok] = m.LoadAndDelete(k); ok && v.key != k) bad.fetch_add(1);
              break;
            case 5:
              // About one operation in 640 walks the map, and the visitor stops the walk at about
              // one entry in 512.
              if (rng() % 64 == 0) {
                m.Range([&](std::uint64_t key, const Tracked& v) {
                  if (v.key != key) bad.fetch_add(1);
                  return rng() % 512 != 0;
                });
              }
              break;
            default:
              if (auto [v, ok] = m.Load(k); ok && v.key != k) bad.fetch_add(1);
          }
        }
      });
    }
    // Alternate filling and draining phases so that the table grows and
    // shrinks over and over: at least three rounds, and for `duration`.
    const auto begin = std::chrono::steady_clock::now();
    int rounds = 0;
    while ((rounds < 3 || std::chrono::steady_clock::now() - begin < duration) &&
           std::chrono::steady_clock::now() - begin < std::chrono::seconds(30)) {
      const std::int64_t size = m.Size();
      // Filling turns to draining above 1024 entries. Workers then skip their stores while
      // deletions go on, so the count falls.
      if (!drain.load() && size > static_cast<std::int64_t>(kKeys) / 2) drain.store(true);
      // Below 4 entries a table of 128 buckets or more is under its shrink threshold, which is 5
      // at 128.
      if (drain.load() && size < 4) {
        drain.store(false);
        ++rounds;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.store(true);
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    auto [growths, shrinks] = I::GrowthsAndShrinks(m);
    EXPECT_GT(growths, 0);
    EXPECT_GT(shrinks, 0);

    std::int64_t visited = 0;
    m.Range([&](std::uint64_t, const Tracked&) { return ++visited, true; });
    EXPECT_EQ(m.Size(), visited) << "counts settle once writers stop";
    Reclaim();
    // Each entry left holds one Tracked. A leak would leave the count higher, a double destruction
    // lower.
    EXPECT_EQ(Tracked::live.load(), visited) << "every retired value is freed once";
    // The entries go with the retired table, so a second Reclaim is needed before they can be
    // counted as gone.
    m.Clear();
    Reclaim();
    EXPECT_EQ(Tracked::live.load(), 0);
  }
  // Checked again after the map's destructor, which must not destroy a value a second time.
  EXPECT_EQ(Tracked::live.load(), 0);
}

// Its destructor takes a lock, as a record behind a table entry might.
struct LockingRecord {
  static inline std::mutex mu;
  static inline std::atomic<int> live{0};
  LockingRecord() { live.fetch_add(1); }
  ~LockingRecord() {
    // The mutex is shared by all records, so no destructor finishes while the test holds it.
    std::lock_guard lock(mu);
    live.fetch_sub(1);
  }
};

TEST(MapTest, RemovedValuesAreFreedInBackgroundOutsideCallersLocks) {
  Map<int, std::shared_ptr<LockingRecord>> m;
  {
    // The map holds the last reference of every replaced or deleted record.
    // Freeing it inside the call would deadlock on the lock held here.
    std::lock_guard lock(LockingRecord::mu);
    // Of the 1000 records, 990 are replaced by later stores to the same ten keys, and the next
    // loop deletes the last 10.
    for (int i = 0; i < 1000; ++i) m.Store(i % 10, std::make_shared<LockingRecord>());
    for (int i = 0; i < 10; ++i) m.Delete(i);
  }
  // No further map use and no explicit reclaim: the records still go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls because destruction happens on another thread at no fixed moment; the deadline turns a
  // record that is never freed into a failure.
  while (LockingRecord::live.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(LockingRecord::live.load(), 0);
}

TEST(MapTest, StoreRacingLoadSeesOldOrNewValue) {
  Map<int, std::string> m;
  // Strings of 100 characters live on the heap, so reading a freed or half-written value would
  // likely match neither a nor b.
  const std::string a(100, 'a'), b(100, 'b');
  m.Store(1, a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) m.Store(1, i % 2 ? a : b);
    stop.store(true);
  });
  int odd = 0;
  while (!stop.load()) {
    auto [v, ok] = m.Load(1);
    // A replacement swaps the entry in its slot without emptying it, so a miss counts as an error
    // too.
    if (!ok || (v != a && v != b)) ++odd;
  }
  writer.join();
  EXPECT_EQ(odd, 0);
}

}  // namespace
}  // namespace harlix::common::xsync
