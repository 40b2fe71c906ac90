#include "Harlix/transport/congestion/bbr_v2.h"

#include <gtest/gtest.h>

#include "Harlix/transport/congestion/congestiontest/link.h"

namespace harlix::transport::congestion::bbr_v2 {
namespace {

constexpr MonoTime kStart = 3600 * kSecond;
constexpr ByteCount kP = 1252;
constexpr ByteCount kInFlight = 40'000;  // what the tests tell the sender is in flight

std::unique_ptr<BbrSender> Sender() { return NewBbrSender(kP, 32 * kP, 20000 * kP); }

// Drives the sender call by call; packets carry the in-flight figure the
// test chooses, so the window never looks unused (no app-limited marks).
struct Direct {
  std::unique_ptr<BbrSender> sender = Sender();
  PacketNumber next = 1;

  PacketNumber Send(MonoTime t, ByteCount in_flight = kInFlight) {
    sender->OnPacketSent(t, in_flight, next, kP, true);
    return next++;
  }
  void Ack(MonoTime t, PacketNumber n, ByteCount prior = kInFlight + kP) {
    const AckedPacketInfo acked[] = {{n, kP, 0}};
    sender->OnCongestionEventEx(prior, t, acked, {});
  }
  void Lose(MonoTime t, PacketNumber n, ByteCount bytes = kP) {
    const LostPacketInfo lost[] = {{n, bytes}};
    sender->OnCongestionEventEx(kInFlight + kP, t, {}, lost);
  }
  // One packet sent at `t` and acknowledged `rtt` later: one round trip.
  MonoTime Round(MonoTime t, Duration rtt = 100 * kMillisecond) {
    const PacketNumber n = Send(t);
    Ack(t + rtt, n);
    return t + rtt;
  }
};

TEST(BbrV2SenderTest, StartsInStartupWithItsWindowsAndPacerFloor) {
  auto sender = Sender();
  EXPECT_EQ(sender->core().mode(), BbrMode::kStartup);
  EXPECT_EQ(sender->GetCongestionWindow(), 40064);
  EXPECT_EQ(sender->MaxCongestionWindow(), 25'040'000);
  EXPECT_EQ(sender->MinCongestionWindow(), 5120);
  EXPECT_EQ(sender->GetTargetCongestionWindow(2.0), 80128);  // no bandwidth sample yet
  EXPECT_EQ(sender->BandwidthForPacer(), 65536);
  EXPECT_EQ(sender->pacer().MaxBurstSize(), 12800);
  EXPECT_EQ(sender->GetMinRtt(), 100 * kMillisecond);
  RTTStats rtt{30 * kMillisecond, 20 * kMillisecond, 25 * kMillisecond};
  sender->SetRTTStatsProvider(&rtt);
  EXPECT_EQ(sender->GetMinRtt(), 20 * kMillisecond);  // the connection's until its own
}

TEST(BbrV2SenderTest, FirstValidSampleSetsBandwidthAndMinimumRTT) {
  Direct d;
  MonoTime t = d.Round(kStart);  // the first packet has no interval: invalid
  EXPECT_EQ(d.sender->MaxBandwidth(), 0u);
  EXPECT_EQ(d.sender->core().MinRtt(), 0);
  t = d.Round(t);
  EXPECT_EQ(d.sender->core().MinRtt(), 100 * kMillisecond);
  EXPECT_EQ(d.sender->MaxBandwidth(), 100'160u);  // 1252 bytes in 100 ms
  EXPECT_EQ(d.sender->BandwidthForPacer(), 65536);
  // An acknowledgement of a packet the sampler never held changes neither.
  d.Ack(t + 10 * kMillisecond, 999);
  EXPECT_EQ(d.sender->core().MinRtt(), 100 * kMillisecond);
  EXPECT_EQ(d.sender->MaxBandwidth(), 100'160u);
}

TEST(BbrV2SenderTest, ThreeRoundsWithoutGrowthEndStartup) {
  Direct d;
  MonoTime t = kStart;
  for (int round = 1; round <= 4; ++round) {
    t = d.Round(t);
    EXPECT_FALSE(d.sender->core().IsAtFullBandwidth()) << round;
  }
  t = d.Round(t);
  EXPECT_TRUE(d.sender->core().IsAtFullBandwidth());
  EXPECT_NE(d.sender->core().mode(), BbrMode::kStartup);
}

TEST(BbrV2SenderTest, AckHeightTrackerMeasuresBytesAheadOfTheBandwidth) {
  MaxAckHeightTracker tracker(10);
  const Bandwidth rate = 8'000'000;  // 1000 bytes per millisecond
  const struct {
    MonoTime at;
    ByteCount bytes, extra, best;
  } steps[] = {
      {kStart, 1000, 0, 0},                                  // the first epoch starts
      {kStart + kMillisecond, 1000, 0, 0},                   // on time: a new epoch
      {kStart + kMillisecond, 3000, 4000, 4000},             // at once: the epoch's 4 000 are all ahead
      {kStart + 2 * kMillisecond, 500, 3500, 4000},          // 4 500 in the epoch, 1 000 expected
      {kStart + 10 * kMillisecond, 100, 0, 4000},            // the bandwidth caught up: a new epoch
      {kStart + 10 * kMillisecond + 100, 2000, 2100, 4000},  // less than the best
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at - kStart);
    EXPECT_EQ(tracker.Update(rate, 1, step.at, step.bytes), step.extra);
    EXPECT_EQ(tracker.Get(), step.best);
  }
}

// Samples taken while the window was far from full do not feed the
// bandwidth maximum unless they exceed it, so a quiet period does not age
// the estimate out.
TEST(BbrV2SenderTest, AppLimitedSamplesDoNotLowerTheEstimate) {
  Direct d;
  MonoTime t = kStart;
  for (int round = 0; round < 3; ++round) t = d.Round(t);
  const Bandwidth busy = d.sender->MaxBandwidth();
  ASSERT_GT(busy, 0u);
  // Fifteen round trips with one packet out and the window nearly empty,
  // each acknowledged after 400 ms: a quarter of the rate.
  for (int round = 0; round < 15; ++round) {
    const PacketNumber n = d.Send(t, kP);
    t += 400 * kMillisecond;
    d.Ack(t, n, kP);
  }
  EXPECT_TRUE(d.sender->sampler().IsAppLimited());
  EXPECT_EQ(d.sender->MaxBandwidth(), busy);
  EXPECT_GT(d.sender->core().RoundTrips(), 15u);
}

TEST(BbrV2SenderTest, LossEventsInARoundEndStartup) {
  const struct {
    int loss_events;
    ByteCount bytes_each;
    bool full;
  } cases[] = {
      {8, kP, true},
      {7, kP, false},   // too few events
      {8, 100, false},  // 800 bytes: not above 2 % of the 41 252 in flight with the last packet
      {8, 104, true},   // 832 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loss_events << " x " << c.bytes_each);
    Direct d;
    MonoTime t = d.Round(kStart);
    t = d.Round(t);  // the best bandwidth so far
    std::vector<PacketNumber> doomed;
    for (int i = 0; i < c.loss_events; ++i) doomed.push_back(d.Send(t));
    const PacketNumber last = d.Send(t);
    for (PacketNumber n : doomed) d.Lose(t + 50 * kMillisecond, n, c.bytes_each);
    EXPECT_FALSE(d.sender->InRecovery());  // losses before full bandwidth start no recovery
    d.Ack(t + 300 * kMillisecond, last);   // a round start, with a slower sample
    EXPECT_EQ(d.sender->core().IsAtFullBandwidth(), c.full);
    EXPECT_FALSE(d.sender->InRecovery());
  }
}

TEST(BbrV2SenderTest, LossAtFullBandwidthStartsRecovery) {
  Direct d;
  MonoTime t = kStart;
  for (int round = 1; round <= 5; ++round) t = d.Round(t);
  ASSERT_TRUE(d.sender->core().IsAtFullBandwidth());
  const PacketNumber lost = d.Send(t);
  const PacketNumber acked = d.Send(t);
  const AckedPacketInfo a[] = {{acked, kP, 0}};
  const LostPacketInfo l[] = {{lost, kP}};
  d.sender->OnCongestionEventEx(10 * kP, t + 100 * kMillisecond, a, l);
  EXPECT_TRUE(d.sender->InRecovery());
  // In flight after the event (8 datagrams) plus the acknowledged one, at
  // least the minimum window.
  EXPECT_EQ(d.sender->core().RecoveryWindow(), 9 * kP);
  EXPECT_EQ(d.sender->BytesInFlight(), 8 * kP);
}

TEST(BbrV2SenderTest, ProbeRttWindowAndItsTimerThreshold) {
  Direct d;
  MonoTime t = d.Round(kStart);
  t = d.Round(t);  // minimum RTT 100 ms, set now
  std::vector<PacketNumber> out;
  for (int i = 0; i < 4; ++i) out.push_back(d.Send(t));
  t += 10 * kSecond + kMillisecond;
  d.Ack(t, out[0], 20'000);
  EXPECT_EQ(d.sender->core().mode(), BbrMode::kProbeRTT);
  EXPECT_EQ(d.sender->GetCongestionWindow(), 5120);
  EXPECT_EQ(d.sender->core().ExitProbeRttAt(), 0);
  d.Ack(t, out[1], 6572 + kP);  // 6572 left in flight: not yet
  EXPECT_EQ(d.sender->core().ExitProbeRttAt(), 0);
  d.Ack(t, out[2], 6571 + kP);
  EXPECT_EQ(d.sender->core().ExitProbeRttAt(), t + 200 * kMillisecond);
}

TEST(BbrV2SenderTest, MinimumRTTExpiresTenSecondsAfterItWasSet) {
  const struct {
    Duration after;
    bool quiescent;  // a packet left with nothing in flight since the last event
    BbrMode mode;
  } cases[] = {
      {10 * kSecond, false, BbrMode::kStartup},
      {10 * kSecond + 1, false, BbrMode::kProbeRTT},
      {10 * kSecond + 1, true, BbrMode::kStartup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.after << (c.quiescent ? " quiescent" : ""));
    Direct d;
    MonoTime t = d.Round(kStart);
    t = d.Round(t);
    const PacketNumber n = d.Send(t);
    if (c.quiescent) d.sender->OnPacketSent(t + c.after - 1, 0, d.next++, 50, false);
    d.Ack(t + c.after, n);
    EXPECT_EQ(d.sender->core().mode(), c.mode);
  }
}

TEST(BbrV2SenderTest, EventsDropObsoleteRecords) {
  Direct d;
  for (int i = 0; i < 10; ++i) d.Send(kStart);  // packets 1 to 10
  d.Ack(kStart + 100 * kMillisecond, 6);
  EXPECT_EQ(d.sender->sampler().ConnectionStateMap().FirstPacket(), 4);  // below 6 - 2 dropped
  d.Lose(kStart + 110 * kMillisecond, 8);
  EXPECT_EQ(d.sender->sampler().ConnectionStateMap().FirstPacket(), 9);  // up to the lost packet
}

TEST(BbrV2SenderTest, DatagramSizeOnlyGrowsAndLeavesTheWindows) {
  auto sender = Sender();
  auto refused = sender->SetMaxDatagramSize(1200);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "congestion BUG: decreased max datagram size from 1252 to 1200");
  ASSERT_TRUE(sender->SetMaxDatagramSize(1400).has_value());
  EXPECT_EQ(sender->GetCongestionWindow(), 40064);
  EXPECT_EQ(sender->MaxCongestionWindow(), 25'040'000);
  EXPECT_EQ(sender->pacer().MaxBurstSize(), 14000);
}

// Over a 20 Mbit/s bottleneck with a 50 ms round trip and no random loss,
// Startup finds the bottleneck within a second and the bottleneck becomes
// the bandwidth estimate. (Drain keeps the window gain of 2, so a flow that
// keeps its window full stays in Drain, which acts as ProbeBW does.)
TEST(BbrV2SenderTest, FindsTheBottleneckAndLeavesStartup) {
  auto sender = Sender();
  congestiontest::LinkConfig link;
  link.loss = 0;
  MonoTime full_at = 0;
  congestiontest::Simulate(*sender, link, 5 * kSecond, kSecond, [&](MonoTime now) {
    if (full_at == 0 && sender->core().IsAtFullBandwidth()) full_at = now;
  });
  ASSERT_NE(full_at, 0);
  EXPECT_LT(full_at - kStart, kSecond);
  EXPECT_NE(sender->core().mode(), BbrMode::kStartup);
  EXPECT_NEAR(static_cast<double>(sender->MaxBandwidth()), 20e6, 20e6 * 0.05);
  EXPECT_NEAR(static_cast<double>(sender->core().MinRtt()), 50e6, 2e6);
}

}  // namespace
}  // namespace harlix::transport::congestion::bbr_v2
