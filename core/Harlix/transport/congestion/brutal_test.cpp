#include "Harlix/transport/congestion/brutal.h"

#include <gtest/gtest.h>

#include <vector>

namespace harlix::transport::congestion {
namespace {

constexpr MonoTime kStart = 3600 * kSecond;

std::vector<AckedPacketInfo> Acks(int n) { return std::vector<AckedPacketInfo>(n, AckedPacketInfo{1, 1252, 0}); }
std::vector<LostPacketInfo> Losses(int n) { return std::vector<LostPacketInfo>(n, LostPacketInfo{2, 1252}); }

TEST(BrutalSenderTest, WindowWithoutRTTSampleIsFixed) {
  for (std::int64_t rate : {0, 1, 1'250'000, 1'000'000'000}) {
    auto sender = NewBrutalSender(rate);
    EXPECT_EQ(sender->GetCongestionWindow(), 10240) << rate;
    RTTStats rtt;
    sender->SetRTTStatsProvider(&rtt);
    EXPECT_EQ(sender->GetCongestionWindow(), 10240) << rate;
  }
}

TEST(BrutalSenderTest, WindowCarriesTheRateOverTheLargerRTT) {
  const struct {
    Duration latest, smoothed;
    int acked, lost;  // one event's counts, setting the ack rate
    ByteCount window;
    std::int64_t pacing_rate;
  } cases[] = {
      {80 * kMillisecond, 100 * kMillisecond, 0, 0, 187'500, 1'250'000},
      {80 * kMillisecond, 100 * kMillisecond, 45, 15, 234'375, 1'562'500},   // ack rate 0.8
      {120 * kMillisecond, 100 * kMillisecond, 90, 10, 250'000, 1'388'888},  // latest is larger; ack rate 0.9
      {2 * kSecond + 500 * kMillisecond, 0, 0, 0, 4'687'500, 1'250'000},     // whole seconds and the rest
      // A short path: 1.25 MB/s over 2 ms asks for 3750 bytes; the floor of
      // ten datagrams keeps the pacer, not the window, in charge.
      {2 * kMillisecond, 2 * kMillisecond, 0, 0, 12'520, 1'250'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    auto sender = NewBrutalSender(1'250'000);
    RTTStats rtt{c.latest, c.latest, c.smoothed};
    sender->SetRTTStatsProvider(&rtt);
    if (c.acked + c.lost > 0) sender->OnCongestionEventEx(0, kStart, Acks(c.acked), Losses(c.lost));
    EXPECT_EQ(sender->GetCongestionWindow(), c.window);
    EXPECT_EQ(sender->PacingRate(), c.pacing_rate);
    EXPECT_TRUE(sender->CanSend(c.window - 1));
    EXPECT_FALSE(sender->CanSend(c.window));
  }
}

TEST(BrutalSenderTest, AckRateFromOneEvent) {
  const struct {
    int acked, lost;
    double rate;
  } cases[] = {
      {45, 15, 0.8},                 // 0.75 is raised to the floor
      {90, 10, 0.9}, {30, 10, 1.0},  // 40 packets are too few to judge
      {49, 0, 1.0},  {0, 50, 0.8},  {25, 25, 0.8}, {50, 0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.acked << "/" << c.lost);
    auto sender = NewBrutalSender(1'250'000);
    sender->OnCongestionEventEx(0, kStart, Acks(c.acked), Losses(c.lost));
    EXPECT_DOUBLE_EQ(sender->AckRate(), c.rate);
  }
}

// The counts of the events of the last five seconds are judged together:
// small events that each hold too few packets add up.
TEST(BrutalSenderTest, AckRateCoversTheEventsOfTheLastFiveSeconds) {
  auto sender = NewBrutalSender(1'250'000);
  sender->OnCongestionEventEx(0, kStart, Acks(30), Losses(10));
  EXPECT_DOUBLE_EQ(sender->AckRate(), 1.0);
  // A millisecond later: the same second's slot, 60 acknowledged of 80.
  sender->OnCongestionEventEx(0, kStart + kMillisecond, Acks(30), Losses(10));
  EXPECT_DOUBLE_EQ(sender->AckRate(), 0.8);
  // Two seconds later, another slot: 150 of 180 over the window.
  sender->OnCongestionEventEx(0, kStart + 2 * kSecond, Acks(90), Losses(10));
  EXPECT_DOUBLE_EQ(sender->AckRate(), 150.0 / 180.0);
  // Four seconds after the first: all three slots still count.
  sender->OnCongestionEventEx(0, kStart + 4 * kSecond + 999 * kMillisecond, Acks(20), {});
  EXPECT_DOUBLE_EQ(sender->AckRate(), 170.0 / 200.0);
  // Five seconds after the first second: its slot is taken over, its counts
  // are gone: 90 + 20 + 10 acknowledged of 130.
  sender->OnCongestionEventEx(0, kStart + 5 * kSecond, Acks(10), {});
  EXPECT_DOUBLE_EQ(sender->AckRate(), 120.0 / 130.0);
}

// Steady 10 % loss reported in ACK frames of two packets each, one frame
// every 0.2 ms for a second, as a 12 Mbit/s flow sees it: the per-second
// slots add the frames up, so the ack rate settles at 0.9 and the window
// grows by 1/0.9 to keep the rate. Keyed by each event's own time, no event
// would ever hold the 50 records the rate needs: it would stay 1.0 and the
// sender would lose a tenth of its rate to the loss.
TEST(BrutalSenderTest, SteadyLossInSmallAckFramesRaisesTheWindow) {
  auto sender = NewBrutalSender(1'250'000);
  RTTStats rtt{100 * kMillisecond, 100 * kMillisecond, 100 * kMillisecond};
  sender->SetRTTStatsProvider(&rtt);
  const ByteCount lossless = sender->GetCongestionWindow();
  int lost_so_far = 0;
  for (int i = 0; i < 5000; ++i) {
    // Every fifth frame loses one of its two packets: 10 % of all packets.
    const bool loses = i % 5 == 4;
    sender->OnCongestionEventEx(0, kStart + i * 200'000, Acks(loses ? 1 : 2), Losses(loses ? 1 : 0));
    lost_so_far += loses ? 1 : 0;
  }
  ASSERT_EQ(lost_so_far, 1000);
  EXPECT_NEAR(sender->AckRate(), 0.9, 1e-9);
  EXPECT_NEAR(static_cast<double>(sender->GetCongestionWindow()), static_cast<double>(lossless) / 0.9, 1.0);
}

TEST(BrutalSenderTest, AckRateForgetsSlotsOlderThanTheWindow) {
  auto sender = NewBrutalSender(1'250'000);
  sender->OnCongestionEventEx(0, kStart, Acks(45), Losses(15));
  EXPECT_DOUBLE_EQ(sender->AckRate(), 0.8);
  // Seven seconds later: the old slot (another index) is outside the window.
  sender->OnCongestionEventEx(0, kStart + 7 * kSecond, Acks(10), {});
  EXPECT_DOUBLE_EQ(sender->AckRate(), 1.0);
}

TEST(BrutalSenderTest, DatagramSizeMovesOnlyThePacer) {
  auto sender = NewBrutalSender(1'250'000);
  RTTStats rtt{100 * kMillisecond, 100 * kMillisecond, 100 * kMillisecond};
  sender->SetRTTStatsProvider(&rtt);
  const ByteCount window = sender->GetCongestionWindow();
  sender->OnPacketSent(kStart, 0, 1, 12520 - 1300, true);
  EXPECT_TRUE(sender->HasPacingBudget(kStart));  // 1300 bytes left
  ASSERT_TRUE(sender->SetMaxDatagramSize(1400).has_value());
  EXPECT_EQ(sender->GetCongestionWindow(), window);
  EXPECT_EQ(sender->PacingRate(), 1'250'000);
  EXPECT_EQ(sender->pacer().MaxBurstSize(), 14000);
  // The full-packet threshold follows: 1300 bytes left is no longer enough.
  EXPECT_FALSE(sender->HasPacingBudget(kStart));
  EXPECT_EQ(sender->TimeUntilSend(0), kStart + kMillisecond);
  // A smaller size is taken too.
  ASSERT_TRUE(sender->SetMaxDatagramSize(1200).has_value());
  EXPECT_TRUE(sender->HasPacingBudget(kStart));
  EXPECT_EQ(sender->TimeUntilSend(0), 0);
}

TEST(BrutalSenderTest, PacesAtTheRateEveryPacketRetransmittableOrNot) {
  auto sender = NewBrutalSender(1'250'000);
  EXPECT_TRUE(sender->HasPacingBudget(kStart));
  for (int i = 0; i < 10; ++i) sender->OnPacketSent(kStart, 0, i, 1252, i % 2 == 0);
  EXPECT_FALSE(sender->HasPacingBudget(kStart));
  EXPECT_EQ(sender->TimeUntilSend(5 * 1252), kStart + 1'001'600);
  EXPECT_TRUE(sender->HasPacingBudget(kStart + 1'001'600));
}

}  // namespace
}  // namespace harlix::transport::congestion
