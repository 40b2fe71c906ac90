#include "Harlix/common/atomic/spread_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace harlix::common::atomic {
namespace {

// Runs `f` once on each of `n` threads of its own and joins them.
template <class F>
void OnThreads(int n, F f) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&f, i] { f(i); });
  for (auto& t : threads) t.join();
}

// Every thread that read the old value reads the new one after a store, and
// the old value is released by the store itself: no thread's lane keeps it
// (a value whose release closes something must not outlive its slot).
TEST(SpreadSlotTest, StoreReachesEveryThreadAndReleasesTheOldValue) {
  auto first = std::make_shared<const std::string>("first");
  std::weak_ptr<const std::string> first_seen = first;
  SpreadSlot<const std::string> slot(std::move(first));
  OnThreads(40, [&](int) { EXPECT_EQ(*slot.load(), "first"); });  // more threads than lanes
  EXPECT_FALSE(first_seen.expired());

  std::shared_ptr<const std::string> held = slot.load();
  slot.store(std::make_shared<const std::string>("second"));
  EXPECT_EQ(*held, "first");  // a reader's own reference keeps it
  held.reset();
  EXPECT_TRUE(first_seen.expired());
  OnThreads(40, [&](int) { EXPECT_EQ(*slot.load(), "second"); });
  EXPECT_EQ(*slot.load(), "second");

  auto old = slot.exchange(nullptr);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, "second");
  EXPECT_EQ(slot.load(), nullptr);
  OnThreads(4, [&](int) { EXPECT_EQ(slot.load(), nullptr); });
}

TEST(SpreadSlotTest, ReplaceIfOnlyWhenThePredicateHolds) {
  auto a = std::make_shared<int>(1);
  SpreadSlot<int> slot(a);
  EXPECT_EQ(slot.load(), a);  // the same object, compared by address
  auto b = std::make_shared<int>(2);
  EXPECT_FALSE(slot.replace_if([&](const std::shared_ptr<int>& now) { return now == b; }, b));
  EXPECT_EQ(*slot.load(), 1);
  EXPECT_TRUE(slot.replace_if([&](const std::shared_ptr<int>& now) { return now == a; }, b));
  EXPECT_EQ(slot.load(), b);
}

// Readers on many threads while a writer stores a rising sequence: each
// reader sees the values in order (never an older one after a newer), and
// all of them the last one at the end. Run under ThreadSanitizer too.
TEST(SpreadSlotTest, ReadersSeeStoresInOrder) {
  SpreadSlot<const int> slot(std::make_shared<const int>(0));
  constexpr int kLast = 2000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kLast; ++i) slot.store(std::make_shared<const int>(i));
    done = true;
  });
  OnThreads(8, [&](int) {
    int seen = 0;
    while (!done.load()) {
      const int now = *slot.load();
      EXPECT_GE(now, seen);
      seen = now;
    }
    EXPECT_EQ(*slot.load(), kLast);
  });
  writer.join();
}

}  // namespace
}  // namespace harlix::common::atomic
