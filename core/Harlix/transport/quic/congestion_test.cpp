// The congestion slot driven by real connections on loopback: a sender of
// the test's own is called in the contract's order, and its window and
// pacing are what the connection obeys.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/congestion/bbr_v1.h"
#include "Harlix/transport/congestion/bbr_v2.h"
#include "Harlix/transport/congestion/brutal.h"
#include "Harlix/transport/congestion/cubic_sender.h"
#include "Harlix/transport/congestion/sender.h"
#include "Harlix/transport/quic/clock.h"
#include "Harlix/transport/quic/connection_impl.h"
#include "Harlix/transport/quic/quic_testing.h"
#include "Harlix/transport/quic/transport.h"

namespace harlix::transport::quic {
namespace {

using harlix::testing::RunTask;
using namespace std::chrono_literals;

// Records every call and checks the order the contract gives.
struct Record {
  std::mutex mu;
  int rtt_provider_calls = 0;
  bool call_before_provider = false;
  int slow_start_checks = 0;
  std::int64_t last_sent = -1;
  bool sent_out_of_order = false;
  bool in_flight_below_packet = false;
  std::int64_t max_in_flight = 0;
  std::set<std::int64_t> sent, acked, lost;
  int acks = 0, losses = 0, events = 0;
  bool empty_event = false, unsorted_event = false, ack_of_unsent = false, lost_then_acked = false;
  std::vector<std::int64_t> send_times;
};

class RecordingSender final : public congestion::CongestionSenderEx {
 public:
  RecordingSender(std::shared_ptr<Record> r, std::int64_t window, std::int64_t pace_ns)
      : r_(std::move(r)), window_(window), pace_ns_(pace_ns) {}

  bool CanSend(std::int64_t in_flight) override { return in_flight < window_; }
  std::int64_t GetCongestionWindow() const override { return window_; }
  bool HasPacingBudget(std::int64_t now) const override { return pace_ns_ == 0 || now >= next_; }
  bool InRecovery() const override { return false; }
  bool InSlowStart() const override { return false; }
  void MaybeExitSlowStart() override {
    std::lock_guard lk(r_->mu);
    Check();
    ++r_->slow_start_checks;
  }
  void OnCongestionEvent(std::int64_t pn, std::int64_t lost_bytes, std::int64_t) override {
    std::lock_guard lk(r_->mu);
    Check();
    if (lost_bytes > 0) {
      ++r_->losses;
      r_->lost.insert(pn);
    }
  }
  void OnPacketAcked(std::int64_t pn, std::int64_t, std::int64_t, std::int64_t) override {
    std::lock_guard lk(r_->mu);
    Check();
    ++r_->acks;
    if (!r_->sent.contains(pn)) r_->ack_of_unsent = true;
    if (r_->lost.contains(pn)) r_->lost_then_acked = true;
    r_->acked.insert(pn);
  }
  void OnPacketSent(std::int64_t at, std::int64_t in_flight, std::int64_t pn, std::int64_t bytes, bool) override {
    std::lock_guard lk(r_->mu);
    Check();
    if (pn <= r_->last_sent) r_->sent_out_of_order = true;
    if (in_flight < bytes) r_->in_flight_below_packet = true;
    r_->last_sent = pn;
    r_->sent.insert(pn);
    r_->max_in_flight = std::max(r_->max_in_flight, in_flight);
    r_->send_times.push_back(at);
    if (pace_ns_ > 0) next_ = at + pace_ns_;
  }
  void OnRetransmissionTimeout(bool) override {}
  Result<void> SetMaxDatagramSize(std::int64_t) override { return {}; }
  void SetRTTStatsProvider(const congestion::RTTStats*) override {
    std::lock_guard lk(r_->mu);
    ++r_->rtt_provider_calls;
  }
  std::int64_t TimeUntilSend(std::int64_t) override { return pace_ns_ == 0 ? 0 : next_; }
  void OnCongestionEventEx(std::int64_t, std::int64_t, std::span<const congestion::AckedPacketInfo> acked,
                           std::span<const congestion::LostPacketInfo> lost) override {
    std::lock_guard lk(r_->mu);
    Check();
    ++r_->events;
    if (acked.empty() && lost.empty()) r_->empty_event = true;
    for (size_t i = 1; i < acked.size(); ++i) {
      if (acked[i - 1].packet_number >= acked[i].packet_number) r_->unsorted_event = true;
    }
  }

 private:
  void Check() {
    if (r_->rtt_provider_calls == 0) r_->call_before_provider = true;
  }
  std::shared_ptr<Record> r_;
  const std::int64_t window_;
  const std::int64_t pace_ns_;
  std::int64_t next_ = 0;
};

// Reads a stream to its end and says how many bytes came.
Task<void> Sink(std::shared_ptr<Listener> l, std::shared_ptr<Chan<size_t>> out) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto s = co_await (*c)->AcceptStream();
  if (!s) co_return;
  std::vector<std::byte> buf(65536);
  size_t total = 0;
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n) break;
    total += *n;
  }
  (void)co_await out->Send(total);
}

class QuicCongestionTest : public testing::CertFixture {
 protected:
  // Writes `bytes` on one stream of a connection that runs `sender` (and
  // loses every `drop_every`-th datagram it sends), until a listener read
  // them all; `took` is how long.
  void Transfer(std::unique_ptr<congestion::CongestionSender> sender, size_t bytes, int drop_every, Duration* took) {
    auto server_udp = Udp();
    auto l = Listen(server_udp, Server(), {});
    ASSERT_TRUE(l.has_value());
    auto done = std::make_shared<Chan<size_t>>(1);
    harlix::testing::Spawn(Sink(*l, done));
    auto client_udp = std::make_shared<testing::DroppingSocket>(Udp(), drop_every);
    auto c = RunTask(Dial(client_udp, server_udp->LocalAddr(), Client(), {}));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    (*c)->SetCongestionSender(std::move(sender));
    auto s = (*c)->OpenStream();
    ASSERT_TRUE(s.has_value());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunTask((*s)->Write(testing::Pattern(bytes, 1))).has_value());
    ASSERT_FALSE((*s)->CloseWrite());
    auto got = RunTask(done->Recv(RuntimeNow() + 30s));
    *took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bytes);
    (void)(*c)->CloseWithError(0, "");
    (void)(*l)->Close();
  }
};

TEST_F(QuicCongestionTest, TheInstalledSenderIsCalledInOrderAndItsWindowAndPacingHold) {
  struct Case {
    const char* name;
    std::int64_t window;
    std::int64_t pace_ns;
    int drop_every;
    size_t bytes;
  };
  const Case cases[] = {
      {"window only", 30000, 0, 0, 2 * 1024 * 1024},
      {"window with losses", 30000, 0, 25, 1024 * 1024},
      {"paced: one packet per 2 ms", 1 << 20, 2'000'000, 0, 100 * 1024},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto rec = std::make_shared<Record>();
    Duration took{};
    Transfer(std::make_unique<RecordingSender>(rec, k.window, k.pace_ns), k.bytes, k.drop_every, &took);

    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->rtt_provider_calls, 1);
    EXPECT_FALSE(rec->call_before_provider);
    EXPECT_GT(rec->slow_start_checks, 0);
    EXPECT_FALSE(rec->sent_out_of_order);
    EXPECT_FALSE(rec->in_flight_below_packet);
    EXPECT_GT(rec->acks, 0);
    EXPECT_GT(rec->events, 0);
    EXPECT_FALSE(rec->empty_event);
    EXPECT_FALSE(rec->unsorted_event);
    EXPECT_FALSE(rec->ack_of_unsent);
    EXPECT_FALSE(rec->lost_then_acked);
    // The window holds: nothing is sent once a full window is out.
    EXPECT_LE(rec->max_in_flight, k.window + static_cast<std::int64_t>(kPacketSlot));
    if (k.drop_every > 0) {
      EXPECT_GT(rec->losses, 0);
    }
    if (k.pace_ns > 0) {
      // Paced packets leave at least the pace apart, so the transfer
      // takes at least the pace for each of its packets.
      const auto packets = static_cast<std::int64_t>(rec->send_times.size());
      ASSERT_GT(packets, 10);
      EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(),
                static_cast<std::int64_t>(k.bytes / kPacketSlot - 1) * k.pace_ns);
      int close_together = 0;
      for (size_t i = 1; i < rec->send_times.size(); ++i) {
        if (rec->send_times[i] - rec->send_times[i - 1] < k.pace_ns / 2) ++close_together;
      }
      EXPECT_LE(close_together, 2);
    }
  }
}

// Each of the engine's senders on a real connection: the transfer arrives
// whole, and Brutal holds its rate.
TEST_F(QuicCongestionTest, EachSenderCarriesABulkTransfer) {
  constexpr congestion::ByteCount kPacket = 1280;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<congestion::CongestionSender>()> make;
    size_t bytes;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"cubic", [] { return congestion::NewCubicSender(false, kPacket, 32 * kPacket, 20000 * kPacket); },
       4 * 1024 * 1024, 0ms},
      {"new_reno", [] { return congestion::NewCubicSender(true, kPacket, 32 * kPacket, 20000 * kPacket); },
       4 * 1024 * 1024, 0ms},
      {"bbr (second version)", [] { return congestion::bbr_v2::NewBbrSender(kPacket, 32 * kPacket, 20000 * kPacket); },
       4 * 1024 * 1024, 0ms},
      {"bbr (first version)", [] { return congestion::bbr_v1::NewBBRSender(kPacket, 32 * 1280, 12800000); },
       4 * 1024 * 1024, 0ms},
      // 1 MiB at 2 MB/s takes half a second at least.
      {"brutal at 2 MB/s", [] { return congestion::NewBrutalSender(2'000'000); }, 1024 * 1024, 450ms},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Duration took{};
    Transfer(k.make(), k.bytes, 0, &took);
    EXPECT_GE(took, k.at_least);
  }
}

// Passes every call to a real sender and keeps a per-packet trace of its
// window: the largest window and the window slow start ended at.
class WindowTrace final : public congestion::CongestionSender {
 public:
  explicit WindowTrace(std::unique_ptr<congestion::CongestionSender> inner) : inner_(std::move(inner)) {}
  struct Seen {
    std::mutex mu;
    std::int64_t largest = 0;
    std::int64_t slow_start_exit = -1;  // the window when it ended; -1 while it lasts
    std::int64_t hystart_exit = -1;     // the same when hybrid slow start ended it
    std::int64_t min_rtt_ns = 0;
    int losses = 0;
    void Reset() {
      std::lock_guard lk(mu);
      largest = 0;
      losses = 0;
      slow_start_exit = -1;
    }
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  void SetRTTStatsProvider(const congestion::RTTStats* p) override {
    rtt_ = p;
    inner_->SetRTTStatsProvider(p);
  }
  std::int64_t TimeUntilSend(std::int64_t b) override { return inner_->TimeUntilSend(b); }
  bool HasPacingBudget(std::int64_t now) const override { return inner_->HasPacingBudget(now); }
  void OnPacketSent(std::int64_t t, std::int64_t f, std::int64_t pn, std::int64_t b, bool r) override {
    inner_->OnPacketSent(t, f, pn, b, r);
  }
  bool CanSend(std::int64_t f) override { return inner_->CanSend(f); }
  void MaybeExitSlowStart() override {
    const bool was = inner_->InSlowStart();
    inner_->MaybeExitSlowStart();
    {
      std::lock_guard lk(seen->mu);
      if (was && !inner_->InSlowStart() && seen->slow_start_exit < 0)
        seen->hystart_exit = inner_->GetCongestionWindow();
    }
    Note(was);
  }
  void OnPacketAcked(std::int64_t pn, std::int64_t b, std::int64_t f, std::int64_t t) override {
    inner_->OnPacketAcked(pn, b, f, t);
    Note(inner_->InSlowStart());
  }
  void OnCongestionEvent(std::int64_t pn, std::int64_t l, std::int64_t f) override {
    const bool was = inner_->InSlowStart();
    inner_->OnCongestionEvent(pn, l, f);
    {
      std::lock_guard lk(seen->mu);
      if (l > 0) ++seen->losses;
    }
    Note(was);
  }
  Result<void> SetMaxDatagramSize(std::int64_t n) override { return inner_->SetMaxDatagramSize(n); }
  void OnRetransmissionTimeout(bool r) override { inner_->OnRetransmissionTimeout(r); }
  bool InSlowStart() const override { return inner_->InSlowStart(); }
  bool InRecovery() const override { return inner_->InRecovery(); }
  std::int64_t GetCongestionWindow() const override { return inner_->GetCongestionWindow(); }

 private:
  void Note(bool was_in_slow_start) {
    std::lock_guard lk(seen->mu);
    const std::int64_t w = inner_->GetCongestionWindow();
    seen->largest = std::max(seen->largest, w);
    if (was_in_slow_start && !inner_->InSlowStart() && seen->slow_start_exit < 0) seen->slow_start_exit = w;
    if (rtt_) seen->min_rtt_ns = rtt_->MinRTT();
  }
  std::unique_ptr<congestion::CongestionSender> inner_;
  const congestion::RTTStats* rtt_ = nullptr;
};

// Reads a stream to its end: says when the first `first` bytes are in, then
// how many bytes came in all.
Task<void> SinkInTwo(std::shared_ptr<Listener> l, size_t first, std::shared_ptr<Chan<size_t>> out) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto s = co_await (*c)->AcceptStream();
  if (!s) co_return;
  std::vector<std::byte> buf(65536);
  size_t total = 0;
  bool told = first == 0;
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n) break;
    total += *n;
    if (!told && total >= first) {
      told = true;
      (void)co_await out->Send(total);
    }
  }
  (void)co_await out->Send(total);
}

// A connection that began on a fast path (a small exchange at loopback
// speed) and then moves bulk over a 50 ms path grows its window as a fresh
// connection on that path does: the fast path's minimum RTT, re-established
// after the quiet spell, no longer ends hybrid slow start at once.
TEST_F(QuicCongestionTest, LossSendersGrowAfterThePathDelayGrew) {
  constexpr congestion::ByteCount kPacket = 1280;
  constexpr size_t kFirst = 20 * 1024, kBulk = 12 * 1024 * 1024;
  struct Outcome {
    std::int64_t largest, exit, hystart_exit, min_rtt_ns;
    int losses;
    double seconds;
  };
  auto run = [&](bool reno, bool fast_first) -> Outcome {
    auto server_udp = Udp();
    auto delayed = std::make_shared<testing::DelayedSocket>(server_udp, fast_first ? 0ms : 50ms);
    auto l = Listen(delayed, Server(), {});
    EXPECT_TRUE(l.has_value());
    if (!l) return {};
    auto out = std::make_shared<Chan<size_t>>(2);
    harlix::testing::Spawn(SinkInTwo(*l, fast_first ? kFirst : 0, out));
    auto c = RunTask(Dial(Udp(), server_udp->LocalAddr(), Client(), {}));
    EXPECT_TRUE(c.has_value());
    if (!c) return {};
    auto trace =
        std::make_unique<WindowTrace>(congestion::NewCubicSender(reno, kPacket, 32 * kPacket, 20000 * kPacket));
    auto seen = trace->seen;
    (*c)->SetCongestionSender(std::move(trace));
    auto s = (*c)->OpenStream();
    EXPECT_TRUE(s.has_value());
    if (!s) return {};
    if (fast_first) {
      EXPECT_TRUE(RunTask((*s)->Write(testing::Pattern(kFirst, 2))).has_value());
      auto got = RunTask(out->Recv(RuntimeNow() + 10s));
      EXPECT_TRUE(got.has_value());
      delayed->SetDelay(50ms);
      seen->Reset();
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(RunTask((*s)->Write(testing::Pattern(kBulk, 3))).has_value());
    EXPECT_FALSE((*s)->CloseWrite());
    auto total = RunTask(out->Recv(RuntimeNow() + 60s));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(total.has_value());
    if (total) {
      EXPECT_EQ(*total, kBulk + (fast_first ? kFirst : 0));
    }
    (void)(*c)->CloseWithError(0, "");
    (void)(*l)->Close();
    std::lock_guard lk(seen->mu);
    return {seen->largest, seen->slow_start_exit, seen->hystart_exit, seen->min_rtt_ns, seen->losses, seconds};
  };
  for (bool reno : {false, true}) {
    SCOPED_TRACE(reno ? "new_reno" : "cubic");
    const Outcome fresh = run(reno, false);
    const Outcome moved = run(reno, true);
    std::printf(
        "%-8s fresh: %5.1f Mbit/s, largest window %lld, slow start ended at %lld; after a fast path: %5.1f Mbit/s, "
        "largest window %lld, slow start ended at %lld (by hybrid slow start at %lld), min RTT %.1f ms; losses %d / "
        "%d\n",
        reno ? "new_reno" : "cubic", kBulk * 8 / fresh.seconds / 1e6, static_cast<long long>(fresh.largest),
        static_cast<long long>(fresh.exit), kBulk * 8 / moved.seconds / 1e6, static_cast<long long>(moved.largest),
        static_cast<long long>(moved.exit), static_cast<long long>(moved.hystart_exit),
        static_cast<double>(moved.min_rtt_ns) / 1e6, fresh.losses, moved.losses);
    std::fflush(stdout);
    EXPECT_GE(moved.min_rtt_ns, 50'000'000) << "the minimum RTT kept the fast path's";
    // The emulated path's delay does not grow with the window, so hybrid
    // slow start has no reason to end slow start early (losses end it). A
    // busy machine adds its own scheduling delay, which can end it early on
    // any connection: the one that began on the fast path must then do as
    // well as a fresh one did under the same load.
    const std::int64_t early = std::min<std::int64_t>(64 * kPacket, fresh.exit < 0 ? 64 * kPacket : fresh.exit);
    EXPECT_TRUE(moved.hystart_exit < 0 || moved.hystart_exit >= early) << moved.hystart_exit << " / " << early;
    EXPECT_GE(moved.largest, std::min<std::int64_t>(256 * kPacket, fresh.largest / 2));
  }
}

}  // namespace
}  // namespace harlix::transport::quic
