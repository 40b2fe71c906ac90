/*
 * Checks that the clock reads one hour, in nanoseconds, at the start point it is given, advances
 * with the steady clock and does not run backwards between two readings.
 */
#include "Harlix/transport/congestion/mono_clock.h"

#include <gtest/gtest.h>

namespace harlix::transport::congestion {
namespace {

TEST(MonoClockTest, StartsAnHourInAndFollowsTheSteadyClock) {
  const auto start = std::chrono::steady_clock::now();
  MonoClock clock(start);
  EXPECT_EQ(clock.At(start), 3600 * kSecond);
  EXPECT_EQ(clock.At(start + std::chrono::milliseconds(5)), 3600 * kSecond + 5 * kMillisecond);
  const MonoTime a = clock.Now();
  const MonoTime b = clock.Now();
  EXPECT_GE(a, 3600 * kSecond);
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace harlix::transport::congestion
