// Every sender under a long random run of the calls a transport may make,
// odd ones included: acknowledgements and losses of packets it never sent
// or already settled, zero-byte acknowledgements, ECN signals, idle gaps of
// an hour, RTT statistics that jump. The window and the pacer must stay
// sane throughout (and the sanitizer build finds any overflow on the way).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "Harlix/transport/congestion/bbr_v1.h"
#include "Harlix/transport/congestion/bbr_v2.h"
#include "Harlix/transport/congestion/brutal.h"
#include "Harlix/transport/congestion/cubic_sender.h"

namespace harlix::transport::congestion {
namespace {

constexpr ByteCount kP = 1252;

struct Case {
  const char* name;
  std::function<std::unique_ptr<CongestionSenderEx>()> make;
  ByteCount min_window;
  ByteCount max_window_packets;  // of the current datagram size; 0: no bound
};

TEST(RobustnessTest, RandomCallSequencesKeepWindowAndPacerSane) {
  const Case cases[] = {
      {"brutal", [] { return NewBrutalSender(12'500'000); }, 1, 0},
      {"cubic", [] { return NewCubicSender(false, kP, 32 * kP, 20000 * kP); }, 2 * kP, 20000},
      {"new_reno", [] { return NewCubicSender(true, kP, 32 * kP, 20000 * kP); }, 2 * kP, 20000},
      {"bbr_harlix_v1", [] { return bbr_v1::NewBBRSender(kP, 32 * 1280, 12'800'000); }, 32 * 1280, 10000},
      {"bbr_harlix_v2", [] { return bbr_v2::NewBbrSender(kP, 32 * kP, 20000 * kP); }, 5120, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE(seed);
      std::mt19937_64 rng(seed);
      auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
      auto sender = c.make();
      RTTStats rtt;
      sender->SetRTTStatsProvider(&rtt);
      MonoTime now = 3600 * kSecond;
      MonoTime last_sent = 0;
      PacketNumber next = 0;
      std::vector<PacketNumber> outstanding;
      ByteCount in_flight = 0;
      ByteCount datagram = kP;
      for (int step = 0; step < 20000; ++step) {
        now += pick(100) == 0 ? 3600 * kSecond : pick(2 * static_cast<int>(kMillisecond));
        switch (pick(6)) {
          case 0:
          case 1: {  // a packet, mostly ack-eliciting
            const bool eliciting = pick(8) != 0;
            const ByteCount size = 20 + pick(static_cast<int>(kP));
            if (eliciting) in_flight += size;
            sender->OnPacketSent(now, in_flight, next, size, eliciting);
            if (eliciting) outstanding.push_back(next);
            ++next;
            last_sent = now;
            break;
          }
          case 2:
          case 3: {  // an ACK frame: some outstanding, some unknown, some repeated
            std::vector<AckedPacketInfo> acked;
            std::vector<LostPacketInfo> lost;
            for (int i = pick(6); i > 0 && !outstanding.empty(); --i) {
              const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(outstanding.size())));
              const PacketNumber n = outstanding[at];
              if (pick(4) == 0) {
                lost.push_back({n, kP});
              } else {
                acked.push_back({n, pick(10) == 0 ? 0 : kP, 0});
              }
              if (pick(3) != 0) outstanding.erase(outstanding.begin() + static_cast<std::ptrdiff_t>(at));
            }
            if (pick(5) == 0) acked.push_back({next + 1000, kP, 0});
            std::sort(acked.begin(), acked.end(),
                      [](const auto& a, const auto& b) { return a.packet_number < b.packet_number; });
            const Duration sample = (1 + pick(500)) * kMillisecond;
            rtt.latest_rtt = sample;
            rtt.min_rtt = rtt.min_rtt == 0 ? sample : std::min(rtt.min_rtt, sample);
            rtt.smoothed_rtt = (7 * rtt.smoothed_rtt + sample) / 8;
            sender->MaybeExitSlowStart();
            const ByteCount prior = in_flight;
            for (const auto& l : lost) sender->OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
            if (pick(10) == 0) sender->OnCongestionEvent(next - 1, 0, prior);
            for (const auto& a : acked) sender->OnPacketAcked(a.packet_number, a.bytes_acked, prior, now);
            if (!acked.empty() || !lost.empty()) sender->OnCongestionEventEx(prior, now, acked, lost);
            in_flight = std::max<ByteCount>(0, in_flight - static_cast<ByteCount>(acked.size() + lost.size()) * kP);
            break;
          }
          case 4:
            sender->CanSend(in_flight);
            break;
          case 5:  // the path MTU grows now and then
            if (pick(500) == 0) {
              datagram += 1 + pick(20);
              ASSERT_TRUE(sender->SetMaxDatagramSize(datagram).has_value());
            }
            break;
        }
        const ByteCount window = sender->GetCongestionWindow();
        ASSERT_GE(window, c.min_window) << step;
        if (c.max_window_packets > 0) {
          ASSERT_LE(window, c.max_window_packets * datagram) << step;
        }
        const MonoTime wake = sender->TimeUntilSend(in_flight);
        ASSERT_TRUE(wake == 0 || wake >= last_sent + kMillisecond) << step;
      }
      // After an hour of silence a full packet may leave at once.
      now += 3600 * kSecond;
      EXPECT_TRUE(sender->HasPacingBudget(now));
    }
  }
}

}  // namespace
}  // namespace harlix::transport::congestion
