/*
 * Checks that Single hands back a stored result inside its window and runs the function anew after
 * it, and that Reset cuts a running call off from later callers without taking its result from
 * those already waiting. The functions return their own run number, so a value tells which run
 * produced it.
 */
#include "Harlix/common/singledo/singledo.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"

namespace harlix::common::singledo {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;

TEST(Single, ResultIsReusedOnlyInsideTheWindow) {
  struct Case {
    const char* name;
    Duration after;
    int want_runs;
  };
  const Case cases[] = {
      {"inside the window", 100ms, 1},
      {"after the window", 320ms, 2},
  };
  Context::WithTimeout(Context::Background(), 1s);  // starts the runtime first
  SimulatedClock clock;                             // the window is read on the runtime's clock
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Single<int> s(300ms);
    int runs = 0;
    auto fn = [&runs]() -> Task<harlix::Result<int>> { co_return ++runs; };
    auto first = RunTask(s.Do(fn));
    EXPECT_FALSE(first.shared);
    // An age of 100 ms is below the 300 ms window, so the stored 1 comes back shared; 320 ms is
    // past it, so the function runs again and returns 2.
    clock.Advance(c.after);
    auto second = RunTask(s.Do(fn));
    EXPECT_EQ(runs, c.want_runs);
    EXPECT_EQ(second.shared, c.want_runs == 1);
    EXPECT_EQ(second.val, c.want_runs);
  }
}

TEST(Single, ResetDuringARunLetsWaitersHaveItButNotTheNextCaller) {
  Single<int> s(10s);
  std::atomic<int> runs{0};
  auto release = std::make_shared<Event>();
  auto fn = [&runs, release]() -> Task<harlix::Result<int>> {
    int mine = ++runs;
    // Only the first run waits for the release, so the run after Reset ends by itself.
    if (mine == 1) co_await release->Wait(Clock::now() + 5s);
    co_return mine;
  };
  auto out = std::make_shared<Chan<Single<int>::Outcome>>(2);
  // Both callers run on the test task's worker: after a few turns of it the
  // first has started the run and waits in it, the second has joined.
  RunTask([](Single<int>& s, Single<int>::Func fn, std::shared_ptr<Chan<Single<int>::Outcome>> out,
             std::shared_ptr<Event> release, std::atomic<int>& runs) -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      harlix::testing::Spawn(
          [](Single<int>& s, Single<int>::Func fn, std::shared_ptr<Chan<Single<int>::Outcome>> out) -> Task<void> {
            auto r = co_await s.Do(fn);
            co_await out->Send(std::move(r));
          }(s, fn, out));
    }
    co_await harlix::testing::LetQueuedTasksRun();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(out->size(), 0u) << "both wait for the run";
    // Both callers still hold the running call, but the run no longer finds it in call_ and so
    // stores nothing. Otherwise the last Do would get 1 from the 10 s window.
    s.Reset();
    release->Set();
  }(s, fn, out, release, runs));
  for (int i = 0; i < 2; ++i) {
    auto r = RunTask(out->Recv(Clock::now() + 5s));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->val, 1);
  }
  auto next = RunTask(s.Do(fn));
  EXPECT_EQ(next.val, 2);
  EXPECT_FALSE(next.shared);
}

}  // namespace
}  // namespace harlix::common::singledo
