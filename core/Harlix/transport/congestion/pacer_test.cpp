#include "Harlix/transport/congestion/pacer.h"

#include <gtest/gtest.h>

#include <limits>

namespace harlix::transport::congestion {
namespace {

constexpr MonoTime kStart = 3600 * kSecond;  // the transport's clock starts an hour in

// A pacer whose rate the test sets.
struct RatedPacer {
  std::int64_t rate;
  Pacer pacer;
  explicit RatedPacer(std::int64_t r, ByteCount datagram = 1252, std::optional<ByteCount> budget = 12520)
      : rate(r), pacer([this] { return rate; }, datagram, budget) {}
};

TEST(PacerTest, BurstLimitIsTwoMillisecondsAtLeastTenDatagrams) {
  const struct {
    std::int64_t rate;
    ByteCount datagram;
    ByteCount burst;
  } cases[] = {
      {1'250'000, 1252, 12520},                                     // 2 ms give only 2500 bytes
      {100'000'000, 1252, 200'000},                                 // 2 ms give 200 000
      {100'000'000, 25'000, 250'000},                               // a larger datagram raises the floor
      {0, 1252, 12520},                                             // no rate: the floor
      {std::numeric_limits<std::int64_t>::max() / 4, 1252, 12520},  // no estimate yet: the floor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    RatedPacer p(c.rate, c.datagram);
    EXPECT_EQ(p.pacer.MaxBurstSize(), c.burst);
  }
}

TEST(PacerTest, FreshPacerAllowsItsBurstAtOnce) {
  RatedPacer p(1'250'000);
  EXPECT_EQ(p.pacer.Budget(kStart), 12520);
  EXPECT_EQ(p.pacer.TimeUntilSend(), 0);
  // Without a starting budget it starts with the burst limit of that moment.
  RatedPacer q(100'000'000, 1252, std::nullopt);
  EXPECT_EQ(q.pacer.Budget(kStart), 200'000);
  EXPECT_EQ(q.pacer.TimeUntilSend(), 0);
}

TEST(PacerTest, BudgetRefillsAtTheRateUpToTheBurst) {
  RatedPacer p(1'250'000);
  p.pacer.SentPacket(kStart, 12520);  // spends everything
  EXPECT_EQ(p.pacer.Budget(kStart), 0);
  EXPECT_EQ(p.pacer.Budget(kStart + kMillisecond), 1250);
  EXPECT_EQ(p.pacer.Budget(kStart + 3 * kMillisecond + 500), 3750);  // 3 750.625 truncated
  EXPECT_EQ(p.pacer.Budget(kStart + kSecond), 12520);                // capped
  // The rate is read at every use.
  p.rate = 2'500'000;
  EXPECT_EQ(p.pacer.Budget(kStart + kMillisecond), 2500);
}

TEST(PacerTest, PacketLargerThanTheBudgetLeavesZero) {
  RatedPacer p(1'250'000);
  p.pacer.SentPacket(kStart, 12000);
  p.pacer.SentPacket(kStart, 1252);  // 520 left, 1252 spent
  EXPECT_EQ(p.pacer.Budget(kStart), 0);
}

TEST(PacerTest, TimeUntilSendWaitsForAFullDatagramAtLeastOneMillisecond) {
  const struct {
    std::int64_t rate;
    Duration wait;
  } cases[] = {
      {1'250'000, 1'001'600},       // ceil(1252e9 / 1.25e6) ns
      {100'000'000, kMillisecond},  // 12.52 µs, raised to the 1 ms minimum
      {1'000'000'007, kMillisecond},
      {300'000, 4'173'334},  // ceil(4 173 333.33) ns
      {0, kMillisecond},     // no refill at all: ask again after the minimum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    RatedPacer p(c.rate);
    p.pacer.SentPacket(kStart, p.pacer.MaxBurstSize());
    EXPECT_EQ(p.pacer.TimeUntilSend(), kStart + c.wait);
  }
}

TEST(PacerTest, PartialBudgetShortensTheWait) {
  RatedPacer p(300'000);
  p.pacer.SentPacket(kStart, 12520 - 252);  // 252 left: 1000 bytes to go
  EXPECT_EQ(p.pacer.TimeUntilSend(), kStart + 3'333'334);
}

TEST(PacerTest, InfiniteRateRefillsAsSoonAsTheClockMoves) {
  RatedPacer p(std::numeric_limits<std::int64_t>::max() / 4);
  p.pacer.SentPacket(kStart, 12520);
  EXPECT_EQ(p.pacer.Budget(kStart), 0);
  EXPECT_EQ(p.pacer.Budget(kStart + 1), 12520);
  EXPECT_EQ(p.pacer.Budget(kStart + 3600 * kSecond), 12520);  // the product overflows: a full bucket
  EXPECT_EQ(p.pacer.TimeUntilSend(), kStart + kMillisecond);
}

TEST(PacerTest, ZeroRateNeverRefills) {
  RatedPacer p(0);
  p.pacer.SentPacket(kStart, 12000);
  EXPECT_EQ(p.pacer.Budget(kStart + 3600 * kSecond), 520);
  EXPECT_EQ(p.pacer.TimeUntilSend(), kStart + kMillisecond);
}

TEST(PacerTest, LargerDatagramRaisesThresholdAndFloor) {
  RatedPacer p(1'250'000);
  p.pacer.SentPacket(kStart, 12520 - 1300);  // 1300 left: a 1252-byte packet may go
  EXPECT_EQ(p.pacer.TimeUntilSend(), 0);
  p.pacer.SetMaxDatagramSize(1400);
  EXPECT_EQ(p.pacer.MaxBurstSize(), 14000);
  EXPECT_EQ(p.pacer.TimeUntilSend(), kStart + kMillisecond);  // 100 bytes short: 80 µs, raised
  EXPECT_EQ(p.pacer.Budget(kStart + kSecond), 14000);
}

}  // namespace
}  // namespace harlix::transport::congestion
