// Each congestion sender on a real QUIC connection across a shaped link.
// The test makes two network namespaces joined by a veth pair:
//   server side: va 10.77.0.1/24   <->   client side: vb 10.77.0.2/24
// The client's end holds the bottleneck: a token bucket (tbf) of 20 Mbit/s
// with a 250 kB queue (about two round trips of the link); its small burst
// makes it cut the client's segmentation-offload batches into datagrams.
// The server's namespace drops 1 % of the UDP datagrams in each direction,
// at random (iptables statistic).
// The kernel here has no delaying qdisc, so the round trip comes from the
// server's own socket: every datagram it sends (acknowledgements, almost
// all of the return traffic) leaves 50 ms late, in order. The client, whose
// sender is under test, writes through the engine's plain UDP socket.
// Sockets are opened inside the namespaces (a socket keeps the namespace it
// was made in) and served by the engine's runtime as usual. The client
// writes one stream for a fixed time; the server counts what arrives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/congestion/bbr_v1.h"
#include "Harlix/transport/congestion/bbr_v2.h"
#include "Harlix/transport/congestion/brutal.h"
#include "Harlix/transport/congestion/cubic_sender.h"
#include "Harlix/transport/congestion/sender.h"
#include "Harlix/transport/quic/quic_testing.h"
#include "Harlix/transport/quic/transport.h"
#include "tests/quic_netem/shaped_link.h"

namespace harlix::transport::quic {
namespace {

using harlix::testing::RunTask;
using namespace std::chrono_literals;

using netem::DelayedSocket;
using netem::g_client_ns;
using netem::g_server_ns;
using netem::g_skip;
using netem::kBottleneckMbit;
using netem::kRoundTrip;
using netem::kRun;
using netem::kWarmup;

// Passes every call to the sender under test and notes, for each loss it
// hears of, whether the window came out smaller than it went in.
struct WindowLog {
  std::atomic<int> losses{0};
  std::atomic<int> cuts{0};
  std::atomic<std::int64_t> largest{0};
  std::atomic<std::int64_t> min_rtt_ns{0};  // the connection's smallest round trip
};

class WatchedSender final : public congestion::CongestionSenderEx {
 public:
  WatchedSender(std::unique_ptr<congestion::CongestionSender> inner, std::shared_ptr<WindowLog> log)
      : inner_(std::move(inner)),
        extended_(dynamic_cast<congestion::CongestionSenderEx*>(inner_.get())),
        log_(std::move(log)) {}

  bool CanSend(std::int64_t in_flight) override { return inner_->CanSend(in_flight); }
  std::int64_t GetCongestionWindow() const override { return inner_->GetCongestionWindow(); }
  bool HasPacingBudget(std::int64_t now) const override { return inner_->HasPacingBudget(now); }
  bool InRecovery() const override { return inner_->InRecovery(); }
  bool InSlowStart() const override { return inner_->InSlowStart(); }
  void MaybeExitSlowStart() override { inner_->MaybeExitSlowStart(); }
  void OnCongestionEvent(std::int64_t pn, std::int64_t lost, std::int64_t prior) override {
    const auto before = inner_->GetCongestionWindow();
    inner_->OnCongestionEvent(pn, lost, prior);
    if (lost > 0) Note(before);
  }
  void OnPacketAcked(std::int64_t pn, std::int64_t bytes, std::int64_t prior, std::int64_t at) override {
    inner_->OnPacketAcked(pn, bytes, prior, at);
    log_->largest = std::max(log_->largest.load(), inner_->GetCongestionWindow());
    if (stats_) log_->min_rtt_ns = stats_->MinRTT();
  }
  void OnPacketSent(std::int64_t at, std::int64_t in_flight, std::int64_t pn, std::int64_t bytes,
                    bool retransmittable) override {
    inner_->OnPacketSent(at, in_flight, pn, bytes, retransmittable);
  }
  void OnRetransmissionTimeout(bool retransmitted) override { inner_->OnRetransmissionTimeout(retransmitted); }
  Result<void> SetMaxDatagramSize(std::int64_t size) override { return inner_->SetMaxDatagramSize(size); }
  void SetRTTStatsProvider(const congestion::RTTStats* stats) override {
    stats_ = stats;
    inner_->SetRTTStatsProvider(stats);
  }
  std::int64_t TimeUntilSend(std::int64_t in_flight) override { return inner_->TimeUntilSend(in_flight); }
  void OnCongestionEventEx(std::int64_t prior, std::int64_t at, std::span<const congestion::AckedPacketInfo> acked,
                           std::span<const congestion::LostPacketInfo> lost) override {
    const auto before = inner_->GetCongestionWindow();
    if (extended_) extended_->OnCongestionEventEx(prior, at, acked, lost);
    if (!lost.empty()) Note(before);
  }

 private:
  void Note(std::int64_t before) {
    ++log_->losses;
    if (inner_->GetCongestionWindow() < before) ++log_->cuts;
  }
  std::unique_ptr<congestion::CongestionSender> inner_;
  congestion::CongestionSenderEx* extended_;
  std::shared_ptr<WindowLog> log_;
  const congestion::RTTStats* stats_ = nullptr;
};

// Counts what one stream of the first connection delivers.
Task<void> Count(std::shared_ptr<Listener> l, std::shared_ptr<std::atomic<size_t>> total) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto s = co_await (*c)->AcceptStream();
  if (!s) co_return;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n) break;
    *total += *n;
  }
}

// Writes the stream until told to stop.
Task<void> Flood(net::NetConnPtr s, std::shared_ptr<std::atomic<bool>> stop) {
  const auto chunk = testing::Pattern(64 * 1024, 7);
  while (!stop->load()) {
    if (!co_await s->Write(chunk)) break;
  }
}

class QuicNetemTest : public testing::CertFixture {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    CertFixture::SetUp();
  }

  // The goodput in Mbit/s a connection running `sender` delivers after the
  // warm-up, over the rest of the run.
  double Goodput(std::unique_ptr<congestion::CongestionSender> sender) {
    auto server_udp = netem::UdpIn(g_server_ns, netip::Addr::From4({10, 77, 0, 1}), 0);
    auto client_udp = netem::UdpIn(g_client_ns, netip::Addr::From4({10, 77, 0, 2}), 0);
    EXPECT_TRUE(server_udp && client_udp) << "cannot open the sockets inside the namespaces";
    if (!server_udp || !client_udp) return 0;
    auto delayed = std::make_shared<DelayedSocket>(server_udp, kRoundTrip);
    auto l = Listen(delayed, Server(), {});
    EXPECT_TRUE(l.has_value());
    if (!l) return 0;
    auto total = std::make_shared<std::atomic<size_t>>(0);
    harlix::testing::Spawn(Count(*l, total));
    auto c = RunTask(Dial(client_udp, server_udp->LocalAddr(), Client(), {}));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    if (!c) return 0;
    (*c)->SetCongestionSender(std::move(sender));
    auto s = (*c)->OpenStream();
    EXPECT_TRUE(s.has_value());
    if (!s) return 0;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    harlix::testing::Spawn(Flood(*s, stop));
    std::this_thread::sleep_for(kWarmup);
    const size_t from = total->load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun - kWarmup);
    const size_t to = total->load();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *stop = true;
    (void)(*c)->CloseWithError(0, "");
    (void)(*l)->Close();
    return static_cast<double>(to - from) * 8 / seconds / 1e6;
  }
};

// Brutal keeps its agreed rate through the loss; the BBRs fill most of the
// bottleneck; CUBIC and NewReno cut their window at the losses and stay
// below the bottleneck.
TEST_F(QuicNetemTest, EachSenderAcrossADelayedLossyBottleneck) {
  constexpr congestion::ByteCount kPacket = 1280;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<congestion::CongestionSender>()> make;
    double min_mbit, max_mbit;
    bool backs_off;  // the window must shrink at losses
  };
  const Case cases[] = {
      {"brutal at 10 Mbit/s", [] { return congestion::NewBrutalSender(10'000'000 / 8); }, 9, 10.5, false},
      {"bbr (first version)", [] { return congestion::bbr_v1::NewBBRSender(kPacket, 32 * kPacket, 12800000); },
       0.8 * kBottleneckMbit, kBottleneckMbit, false},
      {"bbr (second version)", [] { return congestion::bbr_v2::NewBbrSender(kPacket, 32 * kPacket, 20000 * kPacket); },
       0.8 * kBottleneckMbit, kBottleneckMbit, false},
      {"cubic", [] { return congestion::NewCubicSender(false, kPacket, 32 * kPacket, 20000 * kPacket); }, 0,
       kBottleneckMbit, true},
      {"new_reno", [] { return congestion::NewCubicSender(true, kPacket, 32 * kPacket, 20000 * kPacket); }, 0,
       kBottleneckMbit, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto log = std::make_shared<WindowLog>();
    const double mbit = Goodput(std::make_unique<WatchedSender>(k.make(), log));
    const double rtt_ms = static_cast<double>(log->min_rtt_ns.load()) / 1e6;
    std::printf(
        "%-22s %6.2f Mbit/s delivered; %d loss events, %d window cuts, largest window %lld bytes, "
        "smallest round trip %.1f ms\n",
        k.name, mbit, log->losses.load(), log->cuts.load(), static_cast<long long>(log->largest.load()), rtt_ms);
    std::fflush(stdout);
    EXPECT_GE(mbit, k.min_mbit);
    EXPECT_LT(mbit, k.max_mbit);
    EXPECT_GT(log->losses.load(), 0) << "the link lost nothing: the shaping is not in the path";
    EXPECT_GE(rtt_ms, 50) << "the return path's delay is not in the path";
    EXPECT_LT(rtt_ms, 80);
    if (k.backs_off) {
      EXPECT_GT(log->cuts.load(), 0);
    }
  }
}

}  // namespace
}  // namespace harlix::transport::quic
