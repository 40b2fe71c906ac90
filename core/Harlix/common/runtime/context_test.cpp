// Context deadlines, sleeps and waits read the runtime's clock, which a test
// can simulate.
#include "Harlix/common/runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"

namespace harlix {
namespace {

using namespace std::chrono_literals;

// Waits (bounded in real time) until `done` holds, which the workers make
// true once the simulated clock has passed what they were waiting for.
using harlix::testing::Eventually;

// Deadlines set in any order each end their own context on time, also after
// an earlier context was dropped or cancelled, and never before: the clock
// is moved in steps of 10 ms, and after each step exactly the contexts whose
// deadline it passed have ended.
TEST(Context, EveryDeadlineEndsItsContextOnTime) {
  struct Case {
    Duration after;
    enum { kKeep, kDrop, kCancel } what;
  } cases[] = {
      {300ms, Case::kKeep},  {100ms, Case::kKeep}, {40ms, Case::kDrop},  {200ms, Case::kKeep},
      {80ms, Case::kCancel}, {100ms, Case::kKeep}, {155ms, Case::kDrop}, {255ms, Case::kKeep},
  };
  Context::WithTimeout(Context::Background(), 1s);  // starts the runtime first
  SimulatedClock clock;
  const TimePoint start = clock.Now();
  struct Live {
    ContextPtr ctx;
    CancelFunc cancel;
    std::shared_ptr<std::atomic<TimePoint::rep>> ended;
  };
  std::vector<Live> live;
  for (const Case& c : cases) {
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), start + c.after);
    auto ended = std::make_shared<std::atomic<TimePoint::rep>>(0);
    ctx->AfterFunc([ended] { ended->store(RuntimeNow().time_since_epoch().count()); });
    if (c.what == Case::kCancel) cancel();
    if (c.what == Case::kDrop) ctx.reset();
    live.push_back({ctx, cancel, ended});
  }
  for (Duration now = 10ms; now <= 310ms; now += 10ms) {
    clock.Advance(10ms);
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    for (size_t i = 0; i < live.size(); ++i) {
      SCOPED_TRACE(i);
      const Case& c = cases[i];
      if (c.what != Case::kKeep) continue;
      if (c.after > now) {
        EXPECT_FALSE(live[i].ctx->Done()) << "ended early";
        continue;
      }
      // The context is done before its callbacks run: wait for the callback,
      // which records when it ran.
      ASSERT_TRUE(Eventually([&] { return live[i].ended->load() != 0; })) << "never ended";
      EXPECT_TRUE(live[i].ctx->Done());
      EXPECT_TRUE(live[i].ctx->Err().Is(errors::DeadlineExceeded()));
      const TimePoint ended{Duration(live[i].ended->load())};
      EXPECT_GE(ended, start + c.after) << "ended early";
      EXPECT_LT(ended, start + c.after + 10ms) << "ended a step late";
    }
  }
  for (size_t i = 0; i < live.size(); ++i) {
    if (cases[i].what == Case::kCancel) {
      EXPECT_TRUE(live[i].ctx->Err().Is(errors::Canceled()));
    }
  }
  for (auto& l : live) l.cancel();
}

// Sleeps and waits with a deadline end when the clock passes their time,
// however far away it is, and not before.
TEST(SimulatedClock, SleepsAndWaitsEndWhenTheClockPassesTheirTime) {
  Context::WithTimeout(Context::Background(), 1s);  // starts the runtime first
  SimulatedClock clock;
  const TimePoint start = clock.Now();
  std::atomic<TimePoint::rep> slept{0};
  std::atomic<int> wait_result{-1};
  harlix::testing::SpawnOn(0, [](std::atomic<TimePoint::rep>& out) -> Task<void> {
    co_await Sleep(std::chrono::hours(1));
    out = RuntimeNow().time_since_epoch().count();
  }(slept));
  // A worker runs its tasks in order: once this one has run, the sleep above
  // has read the clock and armed its timer.
  std::atomic<bool> armed{false};
  harlix::testing::SpawnOn(0, [](std::atomic<bool>& a) -> Task<void> {
    a = true;
    co_return;
  }(armed));
  ASSERT_TRUE(Eventually([&] { return armed.load(); }));
  harlix::testing::Spawn([](TimePoint deadline, std::atomic<int>& out) -> Task<void> {
    Event never;
    out = co_await never.Wait(deadline) ? 1 : 0;
  }(start + std::chrono::minutes(30), wait_result));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(45));

  clock.Advance(std::chrono::minutes(29));
  EXPECT_FALSE(ctx->Done());
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(Eventually([&] { return wait_result != -1; }));
  EXPECT_EQ(wait_result, 0) << "the wait timed out";
  EXPECT_FALSE(ctx->Done());
  EXPECT_EQ(slept, 0);
  clock.Advance(std::chrono::minutes(15));
  ASSERT_TRUE(Eventually([&] { return ctx->Done(); }));
  EXPECT_TRUE(ctx->Err().Is(errors::DeadlineExceeded()));
  EXPECT_EQ(slept, 0);
  clock.Advance(std::chrono::minutes(15));
  ASSERT_TRUE(Eventually([&] { return slept != 0; }));
  EXPECT_GE(TimePoint(Duration(slept.load())), start + std::chrono::hours(1));
  cancel();
}

}  // namespace
}  // namespace harlix
