#include "Harlix/transport/congestion/bbr_v1.h"

#include <gtest/gtest.h>

#include "Harlix/transport/congestion/congestiontest/connection.h"

namespace harlix::transport::congestion::bbr_v1 {
namespace {

using congestiontest::FakeConnection;

constexpr MonoTime kStart = 3600 * kSecond;
constexpr ByteCount kP = 1252;
constexpr ByteCount kWindow = 32 * 1280;  // the default 32 packets

std::unique_ptr<BbrSender> Sender() { return NewBBRSender(kP, kWindow, 12'800'000); }

TEST(BbrV1SenderTest, StartsInStartupWithTheInitialWindow) {
  auto sender = Sender();
  EXPECT_EQ(sender->core().mode(), BbrMode::kStartup);
  EXPECT_EQ(sender->GetCongestionWindow(), 40960);
  EXPECT_EQ(sender->MinCongestionWindow(), 40960);
  EXPECT_EQ(sender->MaxCongestionWindow(), 12'520'000);
  EXPECT_DOUBLE_EQ(sender->core().CongestionWindowGain(), 2.77);
  EXPECT_TRUE(sender->CanSend(40959));
  EXPECT_FALSE(sender->CanSend(40960));
}

TEST(BbrV1SenderTest, WithoutSmoothedRTTTheEstimateIsInfinite) {
  auto sender = Sender();
  RTTStats rtt;
  sender->SetRTTStatsProvider(&rtt);
  EXPECT_EQ(sender->BandwidthEstimate(), kInfiniteBandwidth);
  EXPECT_EQ(sender->GetTargetCongestionWindow(2.77), 40960);
  EXPECT_EQ(sender->pacer().MaxBurstSize(), 12520);
  for (PacketNumber n = 0; n < 10; ++n) sender->OnPacketSent(kStart, (n + 1) * kP, n, kP, true);
  EXPECT_FALSE(sender->HasPacingBudget(kStart));
  EXPECT_EQ(sender->TimeUntilSend(10 * kP), kStart + kMillisecond);
  EXPECT_TRUE(sender->HasPacingBudget(kStart + 1));
}

TEST(BbrV1SenderTest, EstimateIsTheWindowOverTheSmoothedRTT) {
  auto sender = Sender();
  RTTStats rtt{100 * kMillisecond, 100 * kMillisecond, 100 * kMillisecond};
  sender->SetRTTStatsProvider(&rtt);
  EXPECT_EQ(sender->BandwidthEstimate(), 3'276'800u);
  EXPECT_EQ(sender->pacer().MaxBurstSize(), 12520);
  sender->OnPacketSent(kStart, 0, 0, 12520, true);
  // The pacer refills at 512 000 bytes per second.
  EXPECT_EQ(sender->pacer().Budget(kStart + 2 * kMillisecond), 1024);
  // The target at gain 1: 3 276 800 bit/s over the 100 ms default minimum RTT.
  EXPECT_EQ(sender->GetTargetCongestionWindow(1.0), 40960);
  EXPECT_EQ(sender->GetTargetCongestionWindow(2.0), 81920);
}

// A connection that acknowledges every packet one RTT after it left.
struct Flow {
  std::unique_ptr<BbrSender> sender = Sender();
  FakeConnection conn{*sender};
  MonoTime now = kStart;

  // Sends `count` packets now and acknowledges them `rtt` later, one ACK.
  void Round(int count, Duration rtt, const std::vector<PacketNumber>& lost = {}) {
    std::vector<PacketNumber> sent;
    for (int i = 0; i < count; ++i) sent.push_back(conn.Send(now, kP));
    now += rtt;
    conn.Ack(now, sent, lost);
  }
};

TEST(BbrV1SenderTest, SlowGrowthForThreeRoundsEndsStartupThroughDrain) {
  Flow flow;
  for (int round = 1; round <= 3; ++round) {
    flow.Round(1, 100 * kMillisecond);
    EXPECT_EQ(flow.sender->core().mode(), BbrMode::kStartup) << round;
  }
  flow.Round(1, 100 * kMillisecond);
  EXPECT_TRUE(flow.sender->core().IsAtFullBandwidth());
  // Drain passes at once: the one packet in flight fits the 1.0-gain target.
  EXPECT_EQ(flow.sender->core().mode(), BbrMode::kProbeBW);
  EXPECT_DOUBLE_EQ(flow.sender->core().CongestionWindowGain(), 2.0);
}

TEST(BbrV1SenderTest, LossInStartupStartsRecoveryAtInFlightPlusAcked) {
  Flow flow;
  flow.Round(2, 100 * kMillisecond);
  // 40 packets out; one ACK covers 30 and declares 5 lost.
  std::vector<PacketNumber> sent;
  for (int i = 0; i < 40; ++i) sent.push_back(flow.conn.Send(flow.now, kP));
  flow.now += 100 * kMillisecond;
  std::vector<PacketNumber> acked(sent.begin(), sent.begin() + 30);
  std::vector<PacketNumber> lost(sent.begin() + 30, sent.begin() + 35);
  flow.sender->CanSend(40 * kP);  // the in flight the sender last learned
  flow.conn.Ack(flow.now, acked, lost);
  EXPECT_EQ(flow.sender->core().mode(), BbrMode::kStartup);
  EXPECT_TRUE(flow.sender->InRecovery());
  EXPECT_EQ(flow.sender->core().recovery_state(), BbrRecoveryState::kConservation);
  EXPECT_EQ(flow.sender->core().RecoveryWindow(), 40 * kP + 30 * kP);
  EXPECT_EQ(flow.sender->GetCongestionWindow(),
            std::min(flow.sender->core().CongestionWindow(), flow.sender->core().RecoveryWindow()));
}

TEST(BbrV1SenderTest, RecoveryWindowIsAtLeastTheInitialWindowAndRecoveryEnds) {
  Flow flow;
  flow.Round(2, 100 * kMillisecond);
  const PacketNumber a = flow.conn.Send(flow.now, kP);
  const PacketNumber b = flow.conn.Send(flow.now, kP);
  flow.now += 100 * kMillisecond;
  flow.sender->CanSend(0);
  flow.conn.Ack(flow.now, {b}, {a});
  EXPECT_TRUE(flow.sender->InRecovery());
  EXPECT_EQ(flow.sender->core().RecoveryWindow(), 40960);
  // A round start moves to growth, and an ACK without loss beyond the
  // recovery's last packet ends it.
  flow.Round(1, 100 * kMillisecond);
  EXPECT_FALSE(flow.sender->InRecovery());
}

TEST(BbrV1SenderTest, AckOfAnUnknownPacketFeedsZeroAndKeepsTheMinimumRTT) {
  auto sender = Sender();
  RTTStats rtt{100 * kMillisecond, 100 * kMillisecond, 100 * kMillisecond};
  sender->SetRTTStatsProvider(&rtt);
  // The first packet leaves before anything was acknowledged: its sample
  // has no interval and is invalid.
  sender->OnPacketSent(kStart, kP, 1, kP, true);
  const AckedPacketInfo first[] = {{1, kP, 0}};
  sender->OnCongestionEventEx(kP, kStart + 80 * kMillisecond, first, {});
  EXPECT_EQ(sender->core().MinRtt(), 0);
  EXPECT_EQ(sender->MaxBandwidthSample(), 0);
  sender->OnPacketSent(kStart + 80 * kMillisecond, kP, 2, kP, true);
  const AckedPacketInfo second[] = {{2, kP, 0}};
  sender->OnCongestionEventEx(kP, kStart + 160 * kMillisecond, second, {});
  EXPECT_EQ(sender->core().MinRtt(), 80 * kMillisecond);
  EXPECT_EQ(sender->MaxBandwidthSample(), 125'200);  // 1252 bytes in 80 ms
  EXPECT_EQ(sender->sampler().PacketsHeld(), 0u);
  // The same packet again, and one never sent: invalid samples, which feed
  // 0 into the maximum (a lower sample than the best changes nothing) and
  // leave the minimum RTT alone.
  const AckedPacketInfo again[] = {{2, kP, 0}, {7, kP, 0}};
  sender->OnCongestionEventEx(kP, kStart + 170 * kMillisecond, again, {});
  EXPECT_EQ(sender->core().MinRtt(), 80 * kMillisecond);
  EXPECT_EQ(sender->MaxBandwidthSample(), 125'200);
  EXPECT_EQ(sender->sampler().TotalBytesAcked(), 2 * kP);
}

TEST(BbrV1SenderTest, SamplerMeasuresTheDeliveryRate) {
  // One 1000-byte packet every millisecond, each acknowledged 50 ms later:
  // 1 000 000 bytes per second, 8 Mbit/s.
  auto sender = Sender();
  FakeConnection conn(*sender);
  for (int ms = 0; ms < 300; ++ms) {
    const MonoTime now = kStart + ms * kMillisecond;
    conn.Send(now, 1000);
    if (ms >= 50) conn.Ack(now, {ms - 50});
  }
  EXPECT_EQ(sender->MaxBandwidthSample(), 8'000'000);
  EXPECT_EQ(sender->core().MinRtt(), 50 * kMillisecond);
}

// Acknowledgements held back for 20 ms and then delivered in one frame (21
// packets) start an aggregation epoch; the next acknowledgement finds the
// epoch ahead of the measured bandwidth by that frame's bytes. (The excess
// measured while
// the first samples were still invalid has aged out of the 10-round window
// by then.)
TEST(BbrV1SenderTest, AckAggregationMeasuresAcknowledgementsAheadOfTheBandwidth) {
  auto sender = Sender();
  FakeConnection conn(*sender);
  std::vector<PacketNumber> held;
  for (int ms = 0; ms < 1000; ++ms) {
    const MonoTime now = kStart + ms * kMillisecond;
    conn.Send(now, 1000);
    if (ms < 50) continue;
    if (ms >= 800 && ms < 820) {
      held.push_back(ms - 50);
      continue;
    }
    held.push_back(ms - 50);
    conn.Ack(now, held);
    held.clear();
  }
  EXPECT_EQ(sender->MaxBandwidthSample(), 8'000'000);
  EXPECT_EQ(sender->MaxAckHeight(), 21'000);
}

TEST(BbrV1SenderTest, ProbeRttAfterTheMinimumRTTExpires) {
  Flow flow;
  flow.Round(1, 100 * kMillisecond);
  flow.Round(1, 100 * kMillisecond);  // the first valid RTT sample
  ASSERT_EQ(flow.sender->core().MinRtt(), 100 * kMillisecond);
  // Packets out with a window's worth in flight; the minimum RTT was set at
  // the first ACK and expires 10 s later.
  std::vector<PacketNumber> out;
  for (int i = 0; i < 40; ++i) out.push_back(flow.conn.Send(flow.now, kP));
  flow.now += 10 * kSecond + kMillisecond;
  flow.sender->CanSend(40 * kP);
  flow.conn.Ack(flow.now, {out[0]});
  EXPECT_EQ(flow.sender->core().mode(), BbrMode::kProbeRTT);
  EXPECT_EQ(flow.sender->GetCongestionWindow(), 40960);
  EXPECT_EQ(flow.sender->core().ExitProbeRttAt(), 0);  // too much in flight for the timer
  EXPECT_TRUE(flow.sender->sampler().IsAppLimited());

  // Once fewer than the initial window plus a datagram are in flight the
  // 200 ms timer starts.
  flow.sender->CanSend(40960 + kP);
  flow.conn.Ack(flow.now, {out[1]});
  EXPECT_EQ(flow.sender->core().ExitProbeRttAt(), 0);
  flow.sender->CanSend(40960 + kP - 1);
  flow.conn.Ack(flow.now, {out[2]});
  EXPECT_EQ(flow.sender->core().ExitProbeRttAt(), flow.now + 200 * kMillisecond);

  // It ends after 200 ms and a round trip: back to Startup (full bandwidth
  // was never reached).
  flow.now += 200 * kMillisecond;
  flow.conn.Ack(flow.now, {out[3]});
  EXPECT_EQ(flow.sender->core().mode(), BbrMode::kProbeRTT);  // no round trip has passed
  const PacketNumber late = flow.conn.Send(flow.now, kP);
  flow.now += 10 * kMillisecond;
  flow.conn.Ack(flow.now, {late});
  EXPECT_EQ(flow.sender->core().mode(), BbrMode::kStartup);
}

TEST(BbrV1SenderTest, DatagramSizeOnlyGrows) {
  auto sender = Sender();
  auto refused = sender->SetMaxDatagramSize(1200);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "congestion BUG: decreased max datagram size from 1252 to 1200");
  ASSERT_TRUE(sender->SetMaxDatagramSize(1400).has_value());
  EXPECT_EQ(sender->MaxCongestionWindow(), 14'000'000);
  EXPECT_EQ(sender->pacer().MaxBurstSize(), 14000);
}

}  // namespace
}  // namespace harlix::transport::congestion::bbr_v1
