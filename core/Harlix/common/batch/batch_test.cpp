/*
 * Exercises the batch from two sides. The first test starts more sleeping functions than the limit
 * allows and tracks the overlap with atomic counters. The second lets two functions fail at
 * different simulated times and checks which failure is kept, that the context ends, and that the
 * later outcome is still stored under its key.
 */
#include "Harlix/common/batch/batch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"

namespace harlix::common::batch {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;

TEST(Batch, LimitBoundsHowManyRunAtOnce) {
  auto [b, ctx] = Batch<int>::New(Context::Background(), {Batch<int>::WithConcurrencyNum(50)});
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 60; ++i) {
    b->Go(harlix::testing::Tasks(), std::to_string(i), [&, i]() -> Task<harlix::Result<int>> {
      int now = ++running;
      int p = peak;
      // Raises peak to now unless it is already as high. A failed exchange reloads p, so the
      // condition is tested again with the current peak.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      co_await Sleep(30ms);
      --running;
      ++done;
      co_return i;
    });
  }
  EXPECT_FALSE(RunTask(b->Wait()).has_value());
  EXPECT_EQ(done, 60);
  // Ten of the sixty wait for a slot. Reaching exactly 50 needs the first fifty to overlap within
  // their 30 ms sleeps.
  EXPECT_EQ(peak, 50);
  EXPECT_EQ(b->Results().at("59").value, 59);
  EXPECT_FALSE(ctx->Done());
}

TEST(Batch, FirstFailureIsRecordedAndEndsTheContext) {
  auto [b, ctx] = Batch<int>::New(Context::Background());
  auto fail_after = [](Duration d, std::string text) {
    return [d, text]() -> Task<harlix::Result<int>> {
      co_await Sleep(d);
      co_return Fail(Error::New(text));
    };
  };
  // On the simulated clock: the order of the failures is the order of their
  // times, however the machine schedules the two tasks.
  Context::WithTimeout(Context::Background(), 1s);  // starts the runtime first
  SimulatedClock clock;
  auto err = RunTask([](std::shared_ptr<Batch<int>> b, ContextPtr ctx, SimulatedClock& clock,
                        auto fail_after) -> Task<std::optional<Batch<int>::FirstError>> {
    b->Go(harlix::testing::Tasks(), "slow", fail_after(60ms, "second"));
    b->Go(harlix::testing::Tasks(), "fast", fail_after(10ms, "first"));
    co_await harlix::testing::LetQueuedTasksRun();  // both sleep
    // Only "fast" is due at 10 ms. Waiting for the context before the next advance makes sure its
    // failure is recorded before "slow" wakes at 60 ms.
    clock.Advance(10ms);
    co_await ctx->Wait();  // the first failure ends the batch's context
    clock.Advance(50ms);
    co_return co_await b->Wait();
  }(b, ctx, clock, fail_after));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->key, "fast");
  EXPECT_EQ(err->err.Text(), "first");
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(b->Results().at("slow").err.Text(), "second");
}

}  // namespace
}  // namespace harlix::common::batch
