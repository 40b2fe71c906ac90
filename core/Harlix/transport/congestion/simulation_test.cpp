// Each sender over a simulated 20 Mbit/s bottleneck with a 50 ms round
// trip and 1 % random loss (congestiontest/link.h), on a fake clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "Harlix/transport/congestion/bbr_v1.h"
#include "Harlix/transport/congestion/bbr_v2.h"
#include "Harlix/transport/congestion/brutal.h"
#include "Harlix/transport/congestion/congestiontest/link.h"
#include "Harlix/transport/congestion/cubic_sender.h"

namespace harlix::transport::congestion {
namespace {

using congestiontest::LinkConfig;
using congestiontest::SimReport;
using congestiontest::Simulate;

constexpr ByteCount kP = 1252;
constexpr Duration kRun = 30 * kSecond;
constexpr Duration kWarmup = 5 * kSecond;

void Print(const char* name, const SimReport& r) {
  std::printf(
      "%s: delivered %.2f Mbit/s, sent %.2f Mbit/s, %lu packets, %lu random and %lu queue drops, %zu loss events, max "
      "window %ld\n",
      name, r.delivered_bps / 1e6, r.sent_bps / 1e6, static_cast<unsigned long>(r.packets_sent),
      static_cast<unsigned long>(r.random_drops), static_cast<unsigned long>(r.queue_drops), r.loss_responses.size(),
      static_cast<long>(r.max_window));
}

TEST(SimulationTest, BrutalHoldsItsRate) {
  auto sender = NewBrutalSender(10'000'000 / 8);
  const SimReport r = Simulate(*sender, LinkConfig{}, kRun, kWarmup);
  Print("brutal", r);
  EXPECT_GE(r.delivered_bps, 9e6);
  EXPECT_LE(r.delivered_bps, 10e6 * 1.01);
  // The loss share raises the sending rate above the agreed rate.
  EXPECT_GT(r.sent_bps, r.delivered_bps);
}

// Over a narrower link Brutal does not back off: the losses raise its rate
// until the ack-rate floor (0.8) holds it at 1.25 times the agreed rate.
TEST(SimulationTest, BrutalOverANarrowerLinkSendsAtMostAQuarterMore) {
  auto sender = NewBrutalSender(10'000'000 / 8);
  LinkConfig link;
  link.rate = 5'000'000;
  const SimReport r = Simulate(*sender, link, kRun, kWarmup);
  Print("brutal over 5 Mbit/s", r);
  EXPECT_DOUBLE_EQ(sender->AckRate(), 0.8);
  EXPECT_NEAR(r.sent_bps, 12.5e6, 0.1e6);
  EXPECT_GE(r.delivered_bps, 0.9 * 5e6);
  EXPECT_LE(r.delivered_bps, 5e6);
}

TEST(SimulationTest, LossBasedSendersFillALosslessLink) {
  for (bool reno : {false, true}) {
    const char* name = reno ? "new_reno without random loss" : "cubic without random loss";
    SCOPED_TRACE(name);
    auto sender = NewCubicSender(reno, kP, 32 * kP, 20000 * kP);
    LinkConfig link;
    link.loss = 0;
    const SimReport r = Simulate(*sender, link, kRun, kWarmup);
    Print(name, r);
    EXPECT_GE(r.delivered_bps, 0.9 * 20e6);
    EXPECT_GT(r.queue_drops, 0u);  // it finds the buffer's end and backs off from it
  }
}

TEST(SimulationTest, LossBasedSendersCutTheirWindowOnLoss) {
  for (bool reno : {false, true}) {
    const char* name = reno ? "new_reno" : "cubic";
    SCOPED_TRACE(name);
    auto sender = NewCubicSender(reno, kP, 32 * kP, 20000 * kP);
    const SimReport r = Simulate(*sender, LinkConfig{}, kRun, kWarmup);
    Print(name, r);
    // Every loss of a packet sent after the last cut cuts the window to
    // 70 %; a loss from before it only keeps the window from growing while
    // the packets sent before the cut are acknowledged.
    std::size_t cuts = 0;
    for (const auto& response : r.loss_responses) {
      if (response.window_after < response.window_before) {
        ++cuts;
        EXPECT_EQ(
            response.window_after,
            std::max<ByteCount>(static_cast<ByteCount>(static_cast<double>(response.window_before) * 0.7), 2 * kP));
      }
    }
    EXPECT_GT(cuts, r.loss_responses.size() * 3 / 4);
    EXPECT_GT(cuts, 50u);
    // 1 % loss holds a loss-based sender far below the bottleneck.
    EXPECT_GT(r.delivered_bps, 1e6);
    EXPECT_LT(r.delivered_bps, 10e6);
  }
}

// On a deep buffer (four bandwidth-delay products) without random loss the
// round trips grow once the pipe is full, and hybrid slow start ends slow
// start long before the buffer overflows.
TEST(SimulationTest, HybridSlowStartEndsSlowStartBeforeTheFirstLoss) {
  for (bool reno : {false, true}) {
    SCOPED_TRACE(reno ? "new_reno" : "cubic");
    auto sender = NewCubicSender(reno, kP, 32 * kP, 20000 * kP);
    LinkConfig link;
    link.loss = 0;
    link.queue = 4 * 125'000;
    MonoTime exit_at = 0;
    ByteCount window_at_exit = 0;
    const SimReport r = Simulate(*sender, link, 5 * kSecond, 0, [&](MonoTime now) {
      if (exit_at == 0 && !sender->InSlowStart()) {
        exit_at = now;
        window_at_exit = sender->GetCongestionWindow();
      }
    });
    ASSERT_NE(exit_at, 0);
    EXPECT_LT(exit_at - 3600 * kSecond, kSecond);
    EXPECT_GE(window_at_exit, 125'000);  // not before the pipe was full
    EXPECT_TRUE(r.loss_responses.empty() || r.loss_responses.front().time > exit_at + kSecond);
  }
}

TEST(SimulationTest, BbrSendersFillTheBottleneck) {
  const struct {
    const char* name;
    std::unique_ptr<CongestionSender> sender;
    // The first sender's estimate is its own window over the smoothed RTT:
    // a buffer of one bandwidth-delay product never lifts the RTT enough to
    // hold the window back, so it offers far more than the link carries and
    // the queue drops the rest. The second paces at its measured bandwidth.
    double max_offered_bps;
  } cases[] = {
      {"bbr_harlix_v1", bbr_v1::NewBBRSender(kP, 32 * 1280, 12'800'000), std::numeric_limits<double>::infinity()},
      {"bbr_harlix_v2", bbr_v2::NewBbrSender(kP, 32 * kP, 20000 * kP), 1.2 * 20e6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SimReport r = Simulate(*c.sender, LinkConfig{}, kRun, kWarmup);
    Print(c.name, r);
    EXPECT_GE(r.delivered_bps, 0.8 * 20e6);
    EXPECT_LE(r.delivered_bps, 20e6);
    EXPECT_LE(r.sent_bps, c.max_offered_bps);
  }
}

}  // namespace
}  // namespace harlix::transport::congestion
