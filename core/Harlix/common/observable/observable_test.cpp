/*
 * Checks the fan-out with int events, first through Publish alone and then from a source queue
 * read by a task. The Publish tests need no task of their own, while the source test awaits its
 * queues inside RunTask.
 */
#include "Harlix/common/observable/observable.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"

namespace harlix::common::observable {
namespace {

// Everything queued for `sub` right now.
std::vector<int> Drain(const Subscription<int>& sub) {
  // The loop ends when nothing is queued, not at a value of 0.
  std::vector<int> out;
  while (auto v = sub->TryRecv()) out.push_back(*v);
  return out;
}

TEST(ObservableTest, PublishReachesCurrentSubscribersInOrder) {
  auto o = Observable<int>::New();
  auto a = *o->Subscribe();
  o->Publish(1);
  auto b = *o->Subscribe();  // subscribes after 1 was fanned out
  o->Publish(2);
  o->Publish(3);
  EXPECT_EQ(Drain(a), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Drain(b), (std::vector<int>{2, 3}));

  o->UnSubscribe(a);
  EXPECT_TRUE(a->closed());
  o->UnSubscribe(a);  // harmless
  o->Publish(4);
  EXPECT_EQ(Drain(b), (std::vector<int>{4}));
}

TEST(ObservableTest, FullSubscriberDropsWithoutHoldingOthers) {
  auto o = Observable<int>::New();
  auto stalled = *o->Subscribe();
  auto reader = *o->Subscribe();
  std::vector<int> read;
  for (int i = 0; i < 250; ++i) {
    o->Publish(i);  // must not block on the stalled subscriber
    // Reading after each Publish keeps this queue nearly empty, while the stalled one fills at 200
    // and loses 200 to 249.
    read.push_back(*reader->TryRecv());
  }
  EXPECT_EQ(read.size(), 250u);
  EXPECT_EQ(read.back(), 249);
  auto kept = Drain(stalled);
  ASSERT_EQ(kept.size(), kSubscriberCapacity);
  EXPECT_EQ(kept.front(), 0);
  EXPECT_EQ(kept.back(), 199);
  o->UnSubscribe(stalled);  // a stalled subscriber can still leave
  EXPECT_TRUE(stalled->closed());
}

TEST(ObservableTest, SourceEndClosesSubscribers) {
  auto source = std::make_shared<Chan<int>>();
  auto o = Observable<int>::New(harlix::testing::Tasks(), source);
  auto sub = *o->Subscribe();
  // The pointers go in as parameters because a coroutine keeps those in its frame, whereas
  // captures would live in the lambda object.
  testing::RunTask(
      [](std::shared_ptr<Chan<int>> src, Subscription<int> s, std::shared_ptr<Observable<int>> obs) -> Task<void> {
        for (int i = 1; i <= 3; ++i) {
          EXPECT_TRUE(co_await src->Send(i, Clock::now() + std::chrono::seconds(5)));
          EXPECT_EQ(co_await s->Recv(Clock::now() + std::chrono::seconds(5)), i);
        }
        src->Close();
        EXPECT_EQ(co_await s->Recv(Clock::now() + std::chrono::seconds(5)), std::nullopt);
        // End refuses new subscribers before it sets this event, so the Subscribe below must fail.
        EXPECT_TRUE(co_await obs->Stopped().Wait(Clock::now() + std::chrono::seconds(5)));
      }(source, sub, o));
  EXPECT_TRUE(sub->closed());
  auto again = o->Subscribe();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "observable is closed");
}

}  // namespace
}  // namespace harlix::common::observable
