#include "Harlix/common/singledo/singledo.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Harlix/common/runtime/runtime.h"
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Single<int> s(300ms);
    int runs = 0;
    auto fn = [&runs]() -> Task<harlix::Result<int>> { co_return ++runs; };
    auto first = RunTask(s.Do(fn));
    EXPECT_FALSE(first.shared);
    std::this_thread::sleep_for(c.after);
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
    if (mine == 1) co_await release->Wait(Clock::now() + 5s);
    co_return mine;
  };
  auto out = std::make_shared<Chan<Single<int>::Outcome>>(2);
  // Counts the callers about to enter Do: each joins the run (or starts it)
  // without suspending before, so a short pause after both counted is enough.
  auto entered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 2; ++i) {
    harlix::testing::Spawn([](Single<int>& s, Single<int>::Func fn, std::shared_ptr<Chan<Single<int>::Outcome>> out,
                              std::shared_ptr<std::atomic<int>> entered) -> Task<void> {
      ++*entered;
      auto r = co_await s.Do(fn);
      co_await out->Send(std::move(r));
    }(s, fn, out, entered));
  }
  while (runs == 0 || *entered < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(10ms);
  s.Reset();
  release->Set();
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
