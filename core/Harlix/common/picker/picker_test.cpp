/*
 * Runs a table of timed steps through a Picker and checks the value, the error and the time taken.
 * Each step becomes one function that sleeps under the picker's context, then succeeds or fails.
 * Wait must come before the error is read, since it returns only when every function has finished.
 */
#include "Harlix/common/picker/picker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harlix/testing/testing.h"

namespace harlix::common::picker {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;

struct Step {
  Duration after;
  bool ok;
  std::string text;  // the value, or the error's text
};

TEST(Picker, KeepsTheFirstSuccessAndTheFirstError) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Duration limit;
    std::string want_value;
    std::string want_error;
    Duration max_time;
  };
  // "First" goes by finishing time, not start order: in "all fail" the step listed second ends at
  // 0ms, so its error is kept.
  const Case cases[] = {
      {"one fails at once, one succeeds later",
       {{0ms, false, "refused"}, {30ms, true, "answer"}},
       5s,
       "answer",
       "refused",
       1s},
      {"all fail", {{200ms, false, "second"}, {0ms, false, "first"}}, 5s, "", "first", 1s},
      {"none in time", {{10s, true, "late"}, {10s, true, "later"}}, 100ms, "", "context deadline exceeded", 1s},
      {"nothing started", {}, 5s, "", "", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, ctx] = Picker<std::string>::WithTimeout(Context::Background(), c.limit);
    for (const auto& s : c.steps) {
      p->Go(harlix::testing::Tasks(), [s, ctx = ctx]() -> Task<harlix::Result<std::string>> {
        // Honours the picker's context, as the resolver's exchanges do.
        auto w = Waiter::Make();
        // Without the context here, the 10s steps would hold up Wait far beyond the 100ms limit.
        if (co_await w->Wait(Clock::now() + s.after, ctx.get()) == WakeReason::kCanceled) co_return Fail(ctx->Err());
        if (!s.ok) co_return Fail(Error::New(s.text));
        co_return s.text;
      });
    }
    auto start = Clock::now();
    EXPECT_EQ(RunTask(p->Wait()), c.want_value);
    EXPECT_LT(Clock::now() - start, c.max_time);
    EXPECT_EQ(p->Error().Text(), c.want_error);
    // Wait has already cancelled, so this also covers a repeated cancel.
    EXPECT_FALSE(p->Close());
    EXPECT_TRUE(ctx->Done());
  }
}

}  // namespace
}  // namespace harlix::common::picker
