/*
 * Checks the growing delay between retries and the gate that applies it. The back-off is tested
 * alone first, with exact values and then with bounds for jitter. After that a counted operation
 * is driven through Do with one SlowDown, whose state carries over from call to call, so the steps
 * of the last test depend on their order.
 */
#include "Harlix/component/slowdown/slowdown.h"

#include <gtest/gtest.h>

#include <vector>

#include "Harlix/testing/testing.h"

namespace harlix::component::slowdown {
namespace {

using std::chrono::milliseconds;

TEST(BackoffTest, ForAttemptWithoutJitter) {
  struct Case {
    Duration min, max;
    double factor;
    std::vector<Duration> want;  // attempts 0, 1, 2, ...
  };
  // All-zero settings fall back to 100 ms, 10 s and a factor of 2: attempt 7 would give 12.8 s and
  // is cut to 10 s. When min is equal to or above max, the answer is max at each attempt.
  const std::vector<Case> cases = {
      {Duration(0),
       Duration(0),
       0,
       {milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800), milliseconds(1600),
        milliseconds(3200), milliseconds(6400), std::chrono::seconds(10), std::chrono::seconds(10)}},
      {milliseconds(50), milliseconds(50), 2, {milliseconds(50), milliseconds(50), milliseconds(50)}},
      {milliseconds(80), milliseconds(20), 2, {milliseconds(20), milliseconds(20)}},
      {milliseconds(10), std::chrono::seconds(1), 3, {milliseconds(10), milliseconds(30), milliseconds(90)}},
  };
  for (const auto& c : cases) {
    Backoff b(c.factor, false, c.min, c.max);
    for (size_t n = 0; n < c.want.size(); ++n) EXPECT_EQ(b.ForAttempt(static_cast<double>(n)), c.want[n]) << n;
  }
  Backoff b(2, false, milliseconds(10), std::chrono::seconds(1));
  EXPECT_EQ(b.ForAttempt(2000), std::chrono::seconds(1));  // past the largest signed 64-bit value
}

TEST(BackoffTest, JitterStaysBetweenMinAndTheCappedGrowth) {
  SlowDown s;
  EXPECT_EQ(s.backoff().ForAttempt(0), milliseconds(10));
  bool saw_cap = false;
  for (int i = 0; i < 200; ++i) {
    for (int n = 1; n < 10; ++n) {
      const Duration d = s.backoff().ForAttempt(n);
      EXPECT_GE(d, milliseconds(10));
      EXPECT_LE(d, std::min<Duration>(milliseconds(10 << n), std::chrono::seconds(1)));
      // Growth passes the cap from n = 7 (1280 ms). Landing on exactly one second fits a cap
      // applied after the random draw.
      saw_cap |= d == std::chrono::seconds(1);
    }
  }
  EXPECT_TRUE(saw_cap);
}

Task<Result<int>> Attempt(bool ok, int* runs) {
  ++*runs;
  if (ok) co_return 1;
  co_return Fail(Error::New("refused"));
}

Task<std::pair<Result<int>, Duration>> TimedDo(SlowDown& s, ContextPtr ctx, bool ok, int* runs) {
  const auto start = Clock::now();
  // The lambda is no coroutine itself: Attempt's frame holds its own copies of both values.
  auto op = [ok, runs] { return Attempt(ok, runs); };
  auto r = co_await Do(s, ctx, std::move(op));
  co_return std::pair{std::move(r), Clock::now() - start};
}

TEST(SlowDownTest, WaitsOnlyAfterElevenFailuresInARow) {
  SlowDown s;
  int runs = 0;
  auto ctx = Context::Background();
  for (int i = 0; i < 11; ++i) {
    auto [r, took] = testing::RunTask(TimedDo(s, ctx, false, &runs));
    EXPECT_FALSE(r.has_value());
    (void)took;
  }
  EXPECT_EQ(s.backoff().Attempt(), 0);  // no wait so far
  // The 12th attempt waits the back-off's first delay, exactly 10 ms.
  auto [r12, took12] = testing::RunTask(TimedDo(s, ctx, true, &runs));
  EXPECT_TRUE(r12.has_value());
  EXPECT_GE(took12, milliseconds(10));
  EXPECT_EQ(runs, 12);
  // One success brings the counters back.
  EXPECT_EQ(s.backoff().Attempt(), 0);
  // A single failure after the success adds no wait, so the failure count restarted too.
  testing::RunTask(TimedDo(s, ctx, false, &runs));
  EXPECT_EQ(s.backoff().Attempt(), 0);

  // A context that ends during the wait gives its error and the attempt is not made.
  for (int i = 0; i < 12; ++i) testing::RunTask(TimedDo(s, ctx, false, &runs));
  // With the failure above, that makes 13 in a row, so the next call has to wait first. Its
  // operation would succeed if run, which leaves the context as the cause of the error.
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  const int before = runs;
  auto [rc, tookc] = testing::RunTask(TimedDo(s, cancelled, true, &runs));
  ASSERT_FALSE(rc.has_value());
  EXPECT_TRUE(rc.error().Is(errors::Canceled()));
  EXPECT_EQ(runs, before);
}

}  // namespace
}  // namespace harlix::component::slowdown
