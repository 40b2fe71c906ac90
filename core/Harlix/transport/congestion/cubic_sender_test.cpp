/*
 * Drives the sender with hand-made packet numbers, byte counts and times, and checks the window,
 * recovery state and pacing that result. Sends come before the acknowledgements or losses they
 * belong to, since a cut records the largest number sent. Tests of CUBIC or Reno growth first
 * report a loss, because a new sender is in slow start. Two tests drive the hybrid slow start
 * detector directly.
 */
#include "Harlix/transport/congestion/cubic_sender.h"

#include <gtest/gtest.h>

namespace harlix::transport::congestion {
namespace {

// Far from 0 because the pacer and the cubic epoch both read a time of 0 as unset.
constexpr MonoTime kStart = 3600 * kSecond;
constexpr ByteCount kP = 1252;

std::unique_ptr<CubicSender> Sender(bool reno, ByteCount window = 32 * kP) {
  return NewCubicSender(reno, kP, window, 20000 * kP);
}

TEST(CubicSenderTest, StartsWithTheGivenWindowAndDerivedLimits) {
  for (bool reno : {false, true}) {
    auto sender = Sender(reno);
    EXPECT_EQ(sender->GetCongestionWindow(), 40064);
    EXPECT_EQ(sender->MinCongestionWindow(), 2504);
    EXPECT_EQ(sender->MaxCongestionWindow(), 25'040'000);
    EXPECT_TRUE(sender->InSlowStart());
    EXPECT_FALSE(sender->InRecovery());
    EXPECT_TRUE(sender->CanSend(40063));
    EXPECT_FALSE(sender->CanSend(40064));
  }
}

// A fresh sender per case keeps growth from adding up. At 36,400 in flight 3,664 bytes are free,
// less than three datagrams (3,756); at 20,032 the half-window test needs one byte more.
TEST(CubicSenderTest, SlowStartGrowsByADatagramPerAckWhileTheWindowIsUsed) {
  const struct {
    ByteCount prior_in_flight;
    ByteCount window_after;
  } cases[] = {
      {30'000, 40064 + kP},  // more than half the window in flight
      {40'064, 40064 + kP},  // the whole window
      {20'032, 40064},       // exactly half: not limited
      {10'000, 40064},       // not limited: no growth
      {36'400, 40064 + kP},  // within three datagrams of the window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prior_in_flight);
    auto sender = Sender(false);
    sender->OnPacketSent(kStart, c.prior_in_flight, 1, kP, true);
    sender->OnPacketAcked(1, kP, c.prior_in_flight, kStart + 50 * kMillisecond);
    EXPECT_EQ(sender->GetCongestionWindow(), c.window_after);
  }
}

// The first loss meets a last maximum of 0, so CUBIC stores 100,000 and cuts to 0.7 of it. At the
// second, 70,000 + 1280 is below 100,000, so the stored maximum becomes 0.85 * 70,000 = 59,500.
// Reno does not touch the cubic state, so its maximum stays 0.
TEST(CubicSenderTest, LossCutsTheWindowAndEndsSlowStart) {
  const struct {
    bool reno;
    ByteCount first_cut, last_max_after_first, second_cut, last_max_after_second;
  } cases[] = {
      {false, 70'000, 100'000, 49'000, 59'500},  // the second loss is below the last maximum
      {true, 70'000, 0, 49'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reno);
    auto sender = Sender(c.reno, 100'000);
    sender->OnPacketSent(kStart, kP, 1, kP, true);
    sender->OnCongestionEvent(1, kP, kP);
    EXPECT_EQ(sender->GetCongestionWindow(), c.first_cut);
    EXPECT_EQ(sender->cubic().LastMaxCongestionWindow(), c.last_max_after_first);
    EXPECT_EQ(sender->SlowStartThreshold(), c.first_cut);
    EXPECT_FALSE(sender->InSlowStart());
    // Losses of packets sent before the cut belong to it.
    sender->OnCongestionEvent(1, kP, kP);
    sender->OnCongestionEvent(0, kP, kP);
    EXPECT_EQ(sender->GetCongestionWindow(), c.first_cut);
    sender->OnPacketSent(kStart, kP, 2, kP, true);
    sender->OnCongestionEvent(2, kP, kP);
    EXPECT_EQ(sender->GetCongestionWindow(), c.second_cut);
    EXPECT_EQ(sender->cubic().LastMaxCongestionWindow(), c.last_max_after_second);
  }
}

// The cut to 0.7 * 3000 = 2100 is raised to 2 * 1252 = 2504.
TEST(CubicSenderTest, WindowNeverFallsBelowTwoDatagrams) {
  auto sender = Sender(true, 3000);
  sender->OnPacketSent(kStart, kP, 1, kP, true);
  sender->OnCongestionEvent(1, kP, kP);
  EXPECT_EQ(sender->GetCongestionWindow(), 2504);
}

// The loss of packet 1 marks packet 5 as the last sent. Acknowledging 5 therefore still falls in
// recovery, while 6 lies beyond the mark and grows the window in the same call.
TEST(CubicSenderTest, NoGrowthDuringRecovery) {
  auto sender = Sender(false, 100'000);
  for (PacketNumber n = 1; n <= 5; ++n) sender->OnPacketSent(kStart, n * kP, n, kP, true);
  sender->OnCongestionEvent(1, kP, 5 * kP);
  sender->OnPacketAcked(5, kP, 70'000, kStart + 50 * kMillisecond);  // sent before the cut
  EXPECT_EQ(sender->GetCongestionWindow(), 70'000);
  EXPECT_TRUE(sender->InRecovery());
  sender->OnPacketSent(kStart + 60 * kMillisecond, 70'000, 6, kP, true);
  sender->OnPacketAcked(6, kP, 70'000, kStart + 110 * kMillisecond);
  EXPECT_FALSE(sender->InRecovery());
  EXPECT_GT(sender->GetCongestionWindow(), 70'000);
}

// The loss ends slow start, and numbering from 2 puts the acknowledged packets past the cut. The
// loop brings the counter to 54 with no change; the 55th acknowledgement adds the datagram.
TEST(CubicSenderTest, NewRenoAddsADatagramPerWindowOfAcks) {
  auto sender = Sender(true, 100'000);
  sender->OnPacketSent(kStart, kP, 1, kP, true);
  sender->OnCongestionEvent(1, kP, kP);
  ASSERT_EQ(sender->GetCongestionWindow(), 70'000);
  // 70 000 / 1252 = 55 acknowledgements per datagram of growth.
  PacketNumber n = 2;
  for (int i = 0; i < 54; ++i, ++n) {
    sender->OnPacketSent(kStart, 70'000, n, kP, true);
    sender->OnPacketAcked(n, kP, 70'000, kStart + kMillisecond * n);
  }
  EXPECT_EQ(sender->GetCongestionWindow(), 70'000);
  sender->OnPacketSent(kStart, 70'000, n, kP, true);
  sender->OnPacketAcked(n, kP, 70'000, kStart + kMillisecond * n);
  EXPECT_EQ(sender->GetCongestionWindow(), 70'000 + kP);
}

// After a loss at 1 000 000 bytes the window climbs back towards the old
// maximum, flattens there (the origin, about 8.4 s later) and then probes
// beyond it ever faster.
TEST(CubicSenderTest, CubicGrowthIsConcaveThenConvexAroundTheLastMaximum) {
  auto sender = Sender(false, 1'000'000);
  RTTStats rtt{100 * kMillisecond, 100 * kMillisecond, 100 * kMillisecond};
  sender->SetRTTStatsProvider(&rtt);
  sender->OnPacketSent(kStart, kP, 1, kP, true);
  sender->OnCongestionEvent(1, kP, kP);
  ASSERT_EQ(sender->GetCongestionWindow(), 700'000);

  // A full-window acknowledgement of ten datagrams every 10 ms for 16 s.
  ByteCount at[17] = {};
  PacketNumber n = 2;
  // The whole window is given as in flight, so the epoch opened by the first acknowledgement lasts
  // throughout. Every hundredth tick is one second.
  for (int tick = 0; tick <= 1600; ++tick, ++n) {
    const MonoTime now = kStart + tick * 10 * kMillisecond;
    const ByteCount window = sender->GetCongestionWindow();
    sender->OnPacketSent(now, window, n, kP, true);
    sender->OnPacketAcked(n, 10 * kP, window, now);
    if (tick % 100 == 0) at[tick / 100] = sender->GetCongestionWindow();
  }
  for (int s = 2; s <= 7; ++s) EXPECT_LT(at[s] - at[s - 1], at[s - 1] - at[s - 2]) << s;    // concave
  EXPECT_NEAR(at[8], 1'000'000, 10'000);                                                    // the plateau
  // Starts at 11 because the comparison at 10 would reach back to at[8], before the curve turns at
  // about 8.3 s.
  for (int s = 11; s <= 16; ++s) EXPECT_GT(at[s] - at[s - 1], at[s - 1] - at[s - 2]) << s;  // convex
  EXPECT_GT(at[16], 1'100'000);
}

// The first acknowledgement has the window full and opens the epoch at its own time. The second
// leaves some 60,000 bytes free, far over three datagrams, and clears it.
TEST(CubicSenderTest, NonLimitedAckEndsTheCubicEpoch) {
  auto sender = Sender(false, 100'000);
  sender->OnPacketSent(kStart, kP, 1, kP, true);
  sender->OnCongestionEvent(1, kP, kP);
  sender->OnPacketSent(kStart, 70'000, 2, kP, true);
  sender->OnPacketAcked(2, kP, 70'000, kStart + 10 * kMillisecond);
  EXPECT_EQ(sender->cubic().Epoch(), kStart + 10 * kMillisecond);
  sender->OnPacketSent(kStart, 10'000, 3, kP, true);
  sender->OnPacketAcked(3, kP, 10'000, kStart + 20 * kMillisecond);
  EXPECT_EQ(sender->cubic().Epoch(), 0);
}

// An eighth of 20 ms is 2.5 ms, raised to 4; of 200 ms it is 25, lowered to 16. The verdict falls
// on the eighth sample, and an RTT exactly at the limit does not trigger it while one nanosecond
// more does.
TEST(CubicSenderTest, HybridSlowStartThresholdIsAnEighthOfTheMinimumRTTWithinBounds) {
  const struct {
    Duration min_rtt, threshold;
  } cases[] = {
      {40 * kMillisecond, 5 * kMillisecond},
      {20 * kMillisecond, 4 * kMillisecond},
      {200 * kMillisecond, 16 * kMillisecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min_rtt);
    for (bool above : {false, true}) {
      HybridSlowStart hystart;
      const Duration latest = c.min_rtt + c.threshold + (above ? 1 : 0);
      bool exit = false;
      for (int sample = 1; sample <= 8; ++sample) {
        exit = hystart.ShouldExitSlowStart(latest, c.min_rtt, 16);
        if (sample < 8) {
          EXPECT_FALSE(exit) << sample;
        }
      }
      EXPECT_EQ(exit, above);
    }
  }
}

// The eighth sample sets the found flag, 100 ms against a limit of 45 ms, yet a window of 15 holds
// the answer back. The ninth call returns true because the flag is tested before the window.
TEST(CubicSenderTest, HybridSlowStartNeedsSixteenPacketsToExit) {
  HybridSlowStart hystart;
  for (int sample = 1; sample <= 8; ++sample) {
    EXPECT_FALSE(hystart.ShouldExitSlowStart(100 * kMillisecond, 40 * kMillisecond, 15));
  }
  EXPECT_TRUE(hystart.Found());
  EXPECT_TRUE(hystart.ShouldExitSlowStart(100 * kMillisecond, 40 * kMillisecond, 15));
}

// The 40 ms minimum sets the limit at 45 ms and 20 datagrams satisfy the window test, so the
// eighth call lowers the threshold to the current window.
TEST(CubicSenderTest, MaybeExitSlowStartSetsTheThresholdAfterARoundOfLargeRTTs) {
  auto sender = Sender(false, 20 * kP);
  RTTStats rtt{60 * kMillisecond, 40 * kMillisecond, 50 * kMillisecond};
  sender->SetRTTStatsProvider(&rtt);
  for (int sample = 0; sample < 8; ++sample) sender->MaybeExitSlowStart();
  EXPECT_FALSE(sender->InSlowStart());
  EXPECT_EQ(sender->SlowStartThreshold(), 20 * kP);
}

TEST(CubicSenderTest, PacesABurstOfTenDatagramsBeforeTheFirstSmoothedRTT) {
  auto sender = Sender(false);
  EXPECT_EQ(sender->BandwidthEstimate(), kInfiniteBandwidth);
  EXPECT_EQ(sender->pacer().MaxBurstSize(), 12520);
  for (PacketNumber n = 0; n < 10; ++n) {
    EXPECT_TRUE(sender->HasPacingBudget(kStart)) << n;
    EXPECT_EQ(sender->TimeUntilSend(0), 0);
    sender->OnPacketSent(kStart, (n + 1) * kP, n, kP, true);
  }
  EXPECT_FALSE(sender->HasPacingBudget(kStart));
  // An empty budget waits at least the minimum pacing delay of 1 ms, though a single nanosecond at
  // the infinite rate already refills a datagram or more.
  EXPECT_EQ(sender->TimeUntilSend(10 * kP), kStart + kMillisecond);
  EXPECT_TRUE(sender->HasPacingBudget(kStart + 1));
}

TEST(CubicSenderTest, PacesAtOneAndAQuarterTimesTheEstimate) {
  auto sender = Sender(false);
  RTTStats rtt{100 * kMillisecond, 100 * kMillisecond, 100 * kMillisecond};
  sender->SetRTTStatsProvider(&rtt);
  EXPECT_EQ(sender->BandwidthEstimate(), 3'205'120u);  // 40 064 bytes per 100 ms, in bits
  EXPECT_EQ(PacingRateOf(sender->BandwidthEstimate()), 500'800);
}

// A window of 2504 is exactly the old floor, so it moves to 2 * 1400; 40,064 is above the floor
// and stays.
TEST(CubicSenderTest, DatagramSizeOnlyGrows) {
  auto sender = Sender(true, 2 * kP);
  auto refused = sender->SetMaxDatagramSize(1200);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "congestion BUG: decreased max datagram size from 1252 to 1200");
  ASSERT_TRUE(sender->SetMaxDatagramSize(1400).has_value());
  EXPECT_EQ(sender->GetCongestionWindow(), 2800);  // the floor follows the size
  EXPECT_EQ(sender->MinCongestionWindow(), 2800);
  auto other = Sender(true, 40064);
  ASSERT_TRUE(other->SetMaxDatagramSize(1400).has_value());
  EXPECT_EQ(other->GetCongestionWindow(), 40064);
}

}  // namespace
}  // namespace harlix::transport::congestion
