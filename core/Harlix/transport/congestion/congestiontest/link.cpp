/*
 * Simulates a sender on one bottleneck by jumping a clock from event to event. Each round delivers
 * the ACKs that are due, fires the loss timer, sends until window or pacer refuses, and then moves
 * to the earliest of the pacer's wake time, the next ACK and the loss deadline. A packet that gets
 * through has its ACK scheduled as it is sent; a dropped one stays unacknowledged until a later
 * ACK or the timer declares it lost. The FakeConnection passes these events on to the sender.
 */
#include "Harlix/transport/congestion/congestiontest/link.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <random>

#include "Harlix/transport/congestion/congestiontest/connection.h"

namespace harlix::transport::congestion::congestiontest {
namespace {

constexpr MonoTime kStart = 3600 * kSecond;
constexpr PacketNumber kPacketThreshold = 3;
// Later than any real event, so std::min passes over it.
constexpr MonoTime kNever = std::numeric_limits<MonoTime>::max();

struct InQueue {
  MonoTime departure;
  ByteCount size;
};

class Simulation {
 public:
  Simulation(CongestionSender& sender, const LinkConfig& link, Duration duration, Duration warmup)
      : sender_(sender),
        conn_(sender, link.packet_size),
        link_(link),
        end_(kStart + duration),
        measure_from_(kStart + warmup),
        rng_(link.seed) {
    // One bandwidth-delay product by default: 20 Mbit/s over 50 ms is 2,500,000 bytes/s * 0.05 s =
    // 125,000 bytes.
    queue_cap_ =
        link.queue > 0
            ? link.queue
            : static_cast<ByteCount>(static_cast<double>(link.rate) / 8 * static_cast<double>(link.rtt) / kSecond);
  }

  SimReport Run(const std::function<void(MonoTime)>& observe) {
    MonoTime now = kStart;
    while (now < end_) {
      if (observe) observe(now);
      // ACKs and losses come before sending, so the room they make is used at the same instant.
      DeliverAcks(now);
      FireLossTimer(now);
      const MonoTime pacer_wake = SendWhatIsAllowed(now);
      report_.max_window = std::max(report_.max_window, sender_.GetCongestionWindow());
      const MonoTime next = std::min({pacer_wake, acks_.empty() ? kNever : acks_.begin()->first, LossDeadline()});
      if (next == kNever) break;
      // At least one tick forward, so an event due now or earlier cannot stall the loop.
      now = std::max(next, now + 1);
    }
    const double seconds = static_cast<double>(end_ - measure_from_) / kSecond;
    report_.delivered_bps = static_cast<double>(delivered_bytes_) * 8 / seconds;
    report_.sent_bps = static_cast<double>(sent_bytes_) * 8 / seconds;
    return report_;
  }

 private:
  // Sends while window and pacer allow; answers when the pacer next allows.
  MonoTime SendWhatIsAllowed(MonoTime now) {
    for (;;) {
      const SendPermission permission = conn_.CheckSend(now);
      if (!permission.window_allows) return kNever;  // an ACK opens the window
      if (!permission.pacer_allows) return std::max(permission.next_send_time, now + 1);
      const PacketNumber number = conn_.Send(now, link_.packet_size);
      unacked_[number] = now;
      ++report_.packets_sent;
      if (now >= measure_from_) sent_bytes_ += link_.packet_size;
      Forward(now, number);
    }
  }

  // The packet crosses the bottleneck, or is dropped on the way.
  void Forward(MonoTime now, PacketNumber number) {
    // The draw lies in [0, 1), so a loss of 0 drops nothing.
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < link_.loss) {
      ++report_.random_drops;
      return;
    }
    // Departure times never decrease, so the packets that have left are all at the front.
    while (!queue_.empty() && queue_.front().departure <= now) {
      queued_bytes_ -= queue_.front().size;
      queue_.pop_front();
    }
    if (queued_bytes_ + link_.packet_size > queue_cap_) {
      ++report_.queue_drops;
      return;
    }
    const Duration serialization =
        static_cast<Duration>(static_cast<double>(link_.packet_size) * 8 * kSecond / static_cast<double>(link_.rate));
    // An idle link starts on the packet at once, a busy one after the packets ahead. 1252 bytes at
    // 20 Mbit/s take 500.8 microseconds.
    link_free_at_ = std::max(now, link_free_at_) + serialization;
    queue_.push_back({link_free_at_, link_.packet_size});
    queued_bytes_ += link_.packet_size;
    acks_.emplace(link_free_at_ + link_.rtt, number);
  }

  // The time threshold of loss detection: 9/8 of the larger of the smoothed
  // and the latest RTT.
  Duration LossDelay() const {
    const Duration base = std::max(conn_.rtt().SmoothedRTT(), conn_.rtt().LatestRTT());
    // Before the first sample, three link RTTs stand in; after it, an RTT of 80 ms gives 90 ms.
    return base == 0 ? 3 * link_.rtt : base * 9 / 8;
  }

  // The ACKs due now arrive as one frame; packets far enough behind the
  // largest acknowledged one are declared lost with it.
  void DeliverAcks(MonoTime now) {
    if (acks_.empty() || acks_.begin()->first > now) return;
    std::vector<PacketNumber> acked;
    while (!acks_.empty() && acks_.begin()->first <= now) {
      acked.push_back(acks_.begin()->second);
      acks_.erase(acks_.begin());
    }
    const PacketNumber largest = *std::max_element(acked.begin(), acked.end());
    for (PacketNumber number : acked) {
      // A packet already declared lost is gone from the map, so its late ACK adds nothing to the
      // delivered bytes.
      if (unacked_.erase(number) > 0 && now >= measure_from_) delivered_bytes_ += link_.packet_size;
    }
    std::vector<PacketNumber> lost;
    const Duration loss_delay = LossDelay();
    for (auto it = unacked_.begin(); it != unacked_.end() && it->first < largest;) {
      // With 10 the largest, 7 and below are lost by count; 8 and 9 only once they are old enough.
      if (largest - it->first >= kPacketThreshold || now - it->second >= loss_delay) {
        lost.push_back(it->first);
        it = unacked_.erase(it);
      } else {
        ++it;
      }
    }
    const ByteCount before = sender_.GetCongestionWindow();
    conn_.Ack(now, acked, lost);
    NoteLosses(now, before, lost.size());
  }

  // With no ACK to reveal them, packets outstanding for long are lost.
  MonoTime LossDeadline() const {
    if (unacked_.empty()) return kNever;
    // With an 80 ms RTT measured on a 50 ms link, this is 2 * 90 + 50 = 230 ms after the oldest
    // send.
    return unacked_.begin()->second + 2 * LossDelay() + link_.rtt;  // packets leave in number order
  }

  void FireLossTimer(MonoTime now) {
    const MonoTime deadline = LossDeadline();
    if (deadline > now) return;
    std::vector<PacketNumber> lost;
    for (auto it = unacked_.begin(); it != unacked_.end();) {
      if (it->second + 2 * LossDelay() + link_.rtt <= now) {
        lost.push_back(it->first);
        it = unacked_.erase(it);
      } else {
        ++it;
      }
    }
    const ByteCount before = sender_.GetCongestionWindow();
    conn_.LossTimer(now, lost);
    NoteLosses(now, before, lost.size());
  }

  // Called after the connection has told the sender, so the window read here is the one after the
  // response. One entry per event, however many packets it lost.
  void NoteLosses(MonoTime now, ByteCount before, std::size_t count) {
    if (count == 0) return;
    report_.declared_lost += count;
    report_.loss_responses.push_back({now, before, sender_.GetCongestionWindow()});
  }

  CongestionSender& sender_;
  FakeConnection conn_;
  LinkConfig link_;
  MonoTime end_, measure_from_;
  std::mt19937_64 rng_;
  ByteCount queue_cap_ = 0;
  std::deque<InQueue> queue_;
  ByteCount queued_bytes_ = 0;
  MonoTime link_free_at_ = 0;
  std::multimap<MonoTime, PacketNumber> acks_;
  std::map<PacketNumber, MonoTime> unacked_;
  ByteCount delivered_bytes_ = 0, sent_bytes_ = 0;
  SimReport report_;
};

}  // namespace

SimReport Simulate(CongestionSender& sender, const LinkConfig& link, Duration duration, Duration warmup,
                   const std::function<void(MonoTime)>& observe) {
  return Simulation(sender, link, duration, warmup).Run(observe);
}

}  // namespace harlix::transport::congestion::congestiontest
