#include "Harlix/common/queue/queue.h"

#include <gtest/gtest.h>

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
    if (q.Len() > 10) q.Pop();
  }
  std::vector<Delay> want;
  for (int i = 2; i <= 11; ++i) want.push_back({i, i * 10});
  EXPECT_EQ(q.Copy(), want);
  EXPECT_EQ(q.Last(), (Delay{11, 110}));
  q.Put(Delay{12, 1}, Delay{13, 2});
  EXPECT_EQ(q.Len(), 12u);
  EXPECT_EQ(q.Pop(), (Delay{2, 20}));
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
