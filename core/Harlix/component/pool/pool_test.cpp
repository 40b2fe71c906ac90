/*
 * Exercises the pool with plain ints as items, so that a test can tell by value whether an item
 * was reused, newly made or evicted. Most tests build their pool through Fixture, whose callbacks
 * write into the fixture itself: it has to be declared before the pool and outlive it, since
 * destroying a pool still calls the evict function. Time moves only when a test advances the fake
 * clock, which makes the age limits exact. The last test uses real threads and its own counter
 * instead.
 */
#include "Harlix/component/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "Harlix/testing/testing.h"

namespace harlix::component::pool {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::RunTask;

// A pool of ints whose factory counts up from 100 and which records every
// eviction, on a fake clock.
struct Fixture {
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  int made = 0;
  std::vector<int> evicted;

  // The caller's options are applied last, so they can override the fixture's evict function or
  // clock.
  template <class... Options>
  Pool<int> Make(Options&&... options) {
    return New<int>([this](ContextPtr) -> Task<Result<int>> { co_return 100 + made++; },
                    WithEvict([this](int v) { evicted.push_back(v); }), WithClock([this] { return now; }),
                    std::forward<Options>(options)...);
  }
};

TEST(PoolTest, FullQueueEvictsThePutItem) {
  struct Case {
    std::optional<int> size;  // WithSize, or none for the default of 10
    int puts;
    std::vector<int> want_evicted;
  };
  // Items are numbered from 0 in the order put: with size 3 and 5 puts, 0, 1 and 2 fill the queue,
  // and 3 and 4 are evicted. A size of -1 is treated as 0.
  const std::vector<Case> cases = {
      {std::nullopt, 11, {10}},
      {0, 3, {0, 1, 2}},
      {-1, 1, {0}},
      {3, 5, {3, 4}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto pool = c.size ? f.Make(WithSize(*c.size)) : f.Make();
    for (int i = 0; i < c.puts; ++i) pool.Put(i);
    // Checked while the pool is alive, because its destructor would add the items still queued to
    // the list.
    EXPECT_EQ(f.evicted, c.want_evicted) << c.puts << " puts";
  }
}

TEST(PoolTest, GetHandsOutOldestIdleItemThenMakesNew) {
  Fixture f;
  auto pool = f.Make();
  pool.Put(1);
  pool.Put(2);
  EXPECT_EQ(RunTask(pool.Get()), 1);
  EXPECT_EQ(RunTask(pool.Get()), 2);
  EXPECT_EQ(RunTask(pool.Get()), 100);
  EXPECT_TRUE(f.evicted.empty());
}

TEST(PoolTest, IdleAgeIsCountedInWholeMilliseconds) {
  struct Case {
    std::int64_t max_age;
    std::chrono::nanoseconds idle;
    bool handed_out;
  };
  // An idle time of 15000.9 ms is cut to 15000, which is not above the limit; 15001 is.
  const Case cases[] = {
      {15000, milliseconds(15000) + microseconds(900), true},
      {15000, milliseconds(15001), false},
      {15000, milliseconds(0), true},
      {0, std::chrono::hours(24), true},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto pool = f.Make(WithAge(c.max_age));
    pool.Put(7);
    f.now += c.idle;
    const int got = *RunTask(pool.Get());
    EXPECT_EQ(got == 7, c.handed_out) << c.max_age << " ms limit, idle " << c.idle.count() << " ns";
    EXPECT_EQ(f.evicted.size(), c.handed_out ? 0u : 1u);
  }
}

TEST(PoolTest, StaleEntriesAreEvictedOldestFirst) {
  Fixture f;
  auto pool = f.Make(WithAge(50));
  pool.Put(1);
  f.now += milliseconds(10);
  pool.Put(2);
  f.now += milliseconds(10);
  pool.Put(3);
  // The ages are now 65, 55 and 45 ms.
  f.now += milliseconds(45);  // 1 and 2 are older than 50 ms, 3 is not
  EXPECT_EQ(RunTask(pool.Get()), 3);
  EXPECT_EQ(f.evicted, (std::vector<int>{1, 2}));
  f.now += milliseconds(100);
  pool.Put(4);
  pool.Put(5);
  f.now += milliseconds(51);
  EXPECT_EQ(RunTask(pool.Get()), 100) << "only stale entries: a new item";
  EXPECT_EQ(f.evicted, (std::vector<int>{1, 2, 4, 5}));
}

TEST(PoolTest, FactoryErrorIsReturnedAndNothingQueued) {
  std::vector<int> evicted;
  auto pool = New<int>([](ContextPtr) -> Task<Result<int>> { co_return std::unexpected(Error::New("dial failed")); },
                       WithEvict([&](int v) { evicted.push_back(v); }));
  auto got = RunTask(pool.Get());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "dial failed");
  EXPECT_FALSE(RunTask(pool.Get()).has_value()) << "the failed call left nothing behind";
  EXPECT_TRUE(evicted.empty());
}

TEST(PoolTest, DestroyingPoolEvictsIdleItems) {
  Fixture f;
  {
    auto pool = f.Make();
    pool.Put(1);
    pool.Put(2);
    auto moved = std::move(pool);  // the moved-from handle owns nothing
  }
  // The moved-to pool is destroyed first and evicts both; the moved-from one has a null state and
  // evicts nothing more.
  EXPECT_EQ(f.evicted, (std::vector<int>{1, 2}));
}

TEST(PoolTest, ConcurrentUsersNeverShareAnItem) {
  std::atomic<int> next{0};
  auto pool = New<int>([&](ContextPtr) -> Task<Result<int>> { co_return next.fetch_add(1); }, WithSize(4));
  std::mutex mu;
  std::set<int> out;
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const int item = *RunTask(pool.Get());
        {
          std::lock_guard lock(mu);
          // Insertion fails if another thread still holds the same number.
          if (!out.insert(item).second) shared.fetch_add(1);
        }
        {
          std::lock_guard lock(mu);
          // Must come before Put: once the item is back, another thread may take it and insert it.
          out.erase(item);
        }
        pool.Put(item);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.load(), 0);
}

}  // namespace
}  // namespace harlix::component::pool
