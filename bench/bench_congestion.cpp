// Per-packet cost of each congestion sender: one packet sent and, a window
// of 64 packets later, acknowledged in ACK frames of two, all through the
// transport's call order (SenderDriver), against a sender that does
// nothing. Prints each sender's packet rate over the baseline's, measured
// in this run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "Harlix/transport/congestion/bbr_v1.h"
#include "Harlix/transport/congestion/bbr_v2.h"
#include "Harlix/transport/congestion/brutal.h"
#include "Harlix/transport/congestion/cubic_sender.h"
#include "Harlix/transport/congestion/sender_driver.h"
#include "ratio_reporter.h"

namespace {

using namespace harlix::transport::congestion;

// Feeds the same simulated packet stream to each congestion sender and measures the time per
// packet. Each benchmark gives Run a factory; Run builds the sender, wraps it in a SenderDriver
// and moves a made-up clock forward, so nothing waits and no network is used. Main then looks the
// results up by function name, which is how BENCHMARK registers them, so a renamed or added sender
// needs its entry in main's list as well.
constexpr ByteCount kP = 1252;
constexpr PacketNumber kLag = 64;
// 1252 bytes are 10,016 bits, and one packet every 100,000 ns makes 10,000 packets a second.
constexpr Duration kGap = 100'000;  // 0.1 ms between packets: 100 Mbit/s

// The baseline: takes every call and does nothing.
class NullSender final : public CongestionSenderEx {
 public:
  // The answers never hold a packet back, so a run with this sender costs only the loop and the
  // driver.
  bool CanSend(ByteCount) override { return true; }
  ByteCount GetCongestionWindow() const override { return 0; }
  bool HasPacingBudget(MonoTime) const override { return true; }
  bool InRecovery() const override { return false; }
  bool InSlowStart() const override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override {}
  void OnPacketSent(MonoTime, ByteCount, PacketNumber, ByteCount, bool) override {}
  void OnRetransmissionTimeout(bool) override {}
  harlix::Result<void> SetMaxDatagramSize(ByteCount) override { return {}; }
  void SetRTTStatsProvider(const RTTStats*) override {}
  MonoTime TimeUntilSend(ByteCount) override { return 0; }
  void OnCongestionEventEx(ByteCount, MonoTime, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}
};

// Takes a factory because the library may call a benchmark function several times while it settles
// the iteration count; each call then starts with a new sender and packet number 0.
void Run(benchmark::State& state, const std::function<std::unique_ptr<CongestionSender>()>& make) {
  auto sender = make();
  // 64 packets at 0.1 ms apart give 6.4 ms, which matches the delay the loop creates between a
  // packet and its acknowledgement.
  RTTStats rtt{kLag * kGap, kLag * kGap, kLag * kGap};
  SenderDriver driver(*sender, rtt, kP);
  MonoTime now = 3600'000'000'000;
  ByteCount in_flight = 0;
  PacketNumber next = 0;
  AckedPacketInfo acked[2];
  for (auto _ : state) {
    now += kGap;
    // The answer is computed but not acted on: a packet is sent in each iteration, so all senders
    // handle the same stream.
    benchmark::DoNotOptimize(driver.CheckSend(now, in_flight));
    driver.OnPacketSent(now, in_flight, next, kP, true);
    // The first frame comes at packet 65 and acknowledges 0 and 1, the next at 67 acknowledges 2
    // and 3. Each packet is thus acknowledged once, in order, and the odd test forms the pairs.
    if (next % 2 == 1 && next >= kLag) {
      AckFrameEvent event;
      event.prior_in_flight = in_flight;
      event.ack_time = now;
      event.took_rtt_sample = true;
      event.largest_acked = next - kLag;
      acked[0] = {next - kLag - 1, kP, 0};
      acked[1] = {next - kLag, kP, 0};
      event.acked = acked;
      // Lowered only after prior_in_flight was filled, so the event carries the count from before
      // this frame.
      in_flight -= 2 * kP;
      driver.OnAckFrame(event);
    }
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_null(benchmark::State& s) {
  Run(s, [] { return std::make_unique<NullSender>(); });
}
void BM_brutal(benchmark::State& s) {
  Run(s, [] { return NewBrutalSender(12'500'000); });
}
void BM_cubic(benchmark::State& s) {
  Run(s, [] { return NewCubicSender(false, kP, 32 * kP, 20000 * kP); });
}
void BM_new_reno(benchmark::State& s) {
  // Same factory and sizes as BM_cubic; only the first argument selects the other behaviour.
  Run(s, [] { return NewCubicSender(true, kP, 32 * kP, 20000 * kP); });
}
void BM_bbr_v1(benchmark::State& s) {
  Run(s, [] { return bbr_v1::NewBBRSender(kP, 32 * 1280, 12'800'000); });
}
void BM_bbr_v2(benchmark::State& s) {
  Run(s, [] { return bbr_v2::NewBbrSender(kP, 32 * kP, 20000 * kP); });
}

BENCHMARK(BM_null);
BENCHMARK(BM_brutal);
BENCHMARK(BM_cubic);
BENCHMARK(BM_new_reno);
BENCHMARK(BM_bbr_v1);
BENCHMARK(BM_bbr_v2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* name : {"BM_brutal", "BM_cubic", "BM_new_reno", "BM_bbr_v1", "BM_bbr_v2"}) {
    // A ratio of 0.50 means a packet takes twice as long as with NullSender, loop and driver
    // included.
    std::printf("%s / BM_null packet rate ratio: %.2f\n", name, reporter.Ratio(name, "BM_null", "", 1));
  }
  benchmark::Shutdown();
}
