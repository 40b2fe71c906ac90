/*
 * Checks Queue's order, its bound under concurrent writers and its results when empty. Delay's
 * defaulted equality lets whole items and copies be compared.
 */
#include "Harlix/common/queue/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace harlix::common::queue {
namespace {

struct Delay {
  int time = 0;
  int delay = 0;
  friend bool operator==(const Delay&, const Delay&) = default;
};

TEST(Queue, KeepsTheLastTenInOrder) {
  Queue<Delay> q(10);
  for (int i = 1; i <= 11; ++i) {
    q.Put(Delay{i, i * 10});
    // Put and Pop lock separately, so the length briefly reaches 11 here; PutBounded does both
    // under one lock.
    if (q.Len() > 10) q.Pop();
  }
  std::vector<Delay> want;
  for (int i = 2; i <= 11; ++i) want.push_back({i, i * 10});
  EXPECT_EQ(q.Copy(), want);
  EXPECT_EQ(q.Last(), (Delay{11, 110}));
  q.Put(Delay{12, 1}, Delay{13, 2});
  // Put has no bound of its own: 10 items plus 2 make 12, despite the constructor's hint.
  EXPECT_EQ(q.Len(), 12u);
  EXPECT_EQ(q.Pop(), (Delay{2, 20}));
}

TEST(Queue, BoundedPutNeverShowsMoreThanTheBound) {
  Queue<Delay> q(10);
  std::atomic<bool> stop{false};
  // Only the reader thread stores to this, so its separate load and store lose no maximum.
  std::atomic<size_t> most{0};
  std::thread reader([&] {
    while (!stop) most = std::max(most.load(), q.Copy().size());
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&q, w] {
      for (int i = 0; i < 2000; ++i) q.PutBounded(Delay{w, i}, 10);
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_LE(most.load(), 10u);
  EXPECT_EQ(q.Len(), 10u);
}

TEST(Queue, EmptyQueueGivesZeroValues) {
  Queue<Delay> q(10);
  q.Put();
  EXPECT_EQ(q.Pop(), Delay{});
  EXPECT_EQ(q.Last(), Delay{});
  EXPECT_TRUE(q.Copy().empty());
  EXPECT_EQ(q.Len(), 0u);
}

}  // namespace
}  // namespace harlix::common::queue
