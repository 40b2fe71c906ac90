/*
 * Runs real watchdogs with short limits: one test blocks the calling thread past the limit and
 * expects the callback to have run elsewhere meanwhile, the other cancels first and waits past the
 * limit to see that nothing runs.
 */
#include "app/controller/exit_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>

namespace norvane {
namespace {

using namespace std::chrono_literals;

TEST(ExitWatchdogTest, FiresOnItsOwnThreadWhileTheCallerIsBlocked) {
  std::atomic<bool> fired{false};
  std::thread::id firedOn;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firedAfter{};
  ExitWatchdog watchdog(100ms, [&] {
    firedOn = std::this_thread::get_id();
    firedAfter = std::chrono::steady_clock::now() - start;
    // Stored last, so that a reader who sees true also sees the thread id and the elapsed time,
    // which are plain variables.
    fired = true;
  });
  // The calling (event-loop) thread is stuck far beyond the limit.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(fired);
  EXPECT_NE(firedOn, std::this_thread::get_id());
  EXPECT_LT(firedAfter, 500ms);
}

TEST(ExitWatchdogTest, CancelledInTimeNeverFires) {
  std::atomic<bool> fired{false};
  {
    ExitWatchdog watchdog(200ms, [&] { fired = true; });
    watchdog.cancel();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace norvane
