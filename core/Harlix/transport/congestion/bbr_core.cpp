/*
 * Computes delivery-rate samples and turns them into a congestion window through BBR's modes.
 * SamplerTotals copies its running totals into the record of each retransmittable packet sent, and
 * on acknowledgement compares that copy with the totals of the moment. BbrCore keeps the modes,
 * rounds and windows but calls nothing outside itself, so its sender must run the steps of one
 * event in order: round counter, minimum RTT, recovery, full-bandwidth check, mode changes, then
 * the windows.
 */
#include "Harlix/transport/congestion/bbr_core.h"

#include <algorithm>

#include "Harlix/transport/congestion/rate_math.h"

namespace harlix::transport::congestion {
namespace {

constexpr double kStartupGrowthTarget = 1.25;
constexpr Duration kMinRttExpiry = 10 * kSecond;
constexpr Duration kProbeRttTime = 200 * kMillisecond;

}  // namespace

std::optional<ConnectionStateOnSentPacket> SamplerTotals::OnPacketSent(MonoTime sent_time, PacketNumber number,
                                                                       ByteCount bytes, ByteCount bytes_in_flight,
                                                                       bool is_retransmittable) {
  // Recorded for every packet, since OnAppLimited uses it as the end of the phase even when that
  // packet is not retransmittable.
  last_sent_packet_ = number;
  if (!is_retransmittable) return std::nullopt;
  // Counted before the record is built, so the total in the snapshot includes this packet.
  total_bytes_sent_ += bytes;
  // Leaving an idle connection: the sending rate is measured from here.
  if (bytes_in_flight == 0) {
    // The packet becomes its own reference point. Its send interval is then zero and OnPacketAcked
    // rates it by acknowledgements alone.
    last_acked_packet_ack_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  return ConnectionStateOnSentPacket{sent_time,
                                     bytes,
                                     total_bytes_sent_at_last_acked_packet_,
                                     last_acked_packet_sent_time_,
                                     last_acked_packet_ack_time_,
                                     SendTimeState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_,
                                                   total_bytes_lost_, bytes_in_flight + bytes}};
}

BandwidthSample SamplerTotals::OnPacketAcked(const ConnectionStateOnSentPacket& sent, MonoTime ack_time,
                                             PacketNumber number) {
  total_bytes_acked_ += sent.size;
  total_bytes_sent_at_last_acked_packet_ = sent.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = sent.sent_time;
  last_acked_packet_ack_time_ = ack_time;
  // With packet 10 the last one sent when the phase was marked, acknowledging 10 keeps the flag
  // and acknowledging 11 clears it.
  if (is_app_limited_ && end_of_app_limited_phase_ < number) is_app_limited_ = false;
  // Nothing had been acknowledged when the packet left: no interval to measure.
  if (sent.last_acked_packet_sent_time == 0) return {};

  // The rate is the slower of sending and acknowledging over the interval
  // since the packet acknowledged last before this one left.
  Bandwidth send_rate = kInfiniteBandwidth;
  // An interval of zero leaves the send rate infinite, so the minimum below picks the
  // acknowledgement rate. Example: between the reference packet and this one 2000 bytes were sent
  // in 60 ms, and 2000 bytes were acknowledged in 80 ms; the sample is 2000 bytes per 80 ms.
  if (sent.sent_time > sent.last_acked_packet_sent_time) {
    send_rate = BandwidthFromDelta(sent.send_time_state.total_bytes_sent - sent.total_bytes_sent_at_last_acked_packet,
                                   sent.sent_time - sent.last_acked_packet_sent_time);
  }
  // Without elapsed time there is no rate to compute. The totals above have already moved on, so
  // later packets are unaffected.
  if (ack_time <= sent.last_acked_packet_ack_time) return {};
  const Bandwidth ack_rate = BandwidthFromDelta(total_bytes_acked_ - sent.send_time_state.total_bytes_acked,
                                                ack_time - sent.last_acked_packet_ack_time);
  BandwidthSample sample{std::min(send_rate, ack_rate), ack_time - sent.sent_time, send_rate, sent.send_time_state};
  sample.state_at_send.is_valid = true;
  return sample;
}

// Packets sent from here on carry the flag in their snapshots; those already sent keep the value
// they left with.
void SamplerTotals::OnAppLimited() {
  is_app_limited_ = true;
  end_of_app_limited_phase_ = last_sent_packet_;
}

BbrCore::BbrCore(const BbrSettings& settings)
    : no_round_trip_end_(settings.no_round_trip_end),
      current_round_trip_end_(settings.no_round_trip_end),
      congestion_window_(settings.initial_congestion_window),
      initial_congestion_window_(settings.initial_congestion_window),
      high_cwnd_gain_(settings.high_cwnd_gain),
      congestion_window_gain_(settings.high_cwnd_gain),
      congestion_window_gain_constant_(settings.congestion_window_gain_constant),
      end_recovery_at_(settings.no_round_trip_end),
      recovery_window_(settings.recovery_window) {}

// The smaller windows are applied on reading only. The stored window survives ProbeRTT unchanged
// and counts again once the mode is left.
ByteCount BbrCore::GetCongestionWindow(ByteCount min_window) const {
  if (mode_ == BbrMode::kProbeRTT) return min_window;
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

bool BbrCore::UpdateRoundTripCounter(PacketNumber last_acked, PacketNumber last_sent) {
  // If a round ends at packet 20, acknowledging 20 still belongs to it and 21 opens the next. With
  // no end set, the first acknowledgement opens a round.
  if (current_round_trip_end_ != no_round_trip_end_ && last_acked <= current_round_trip_end_) return false;
  ++round_trip_count_;
  current_round_trip_end_ = last_sent;
  return true;
}

bool BbrCore::MaybeUpdateMinRtt(MonoTime now, Duration sample_min_rtt) {
  if (sample_min_rtt == kInfiniteRTT) return false;
  const bool expired = min_rtt_ > 0 && now > min_rtt_timestamp_ + kMinRttExpiry;
  // An expired minimum gives way even to a larger sample: 40 ms taken at 1 s is replaced by 50 ms
  // at 12 s. An equal sample does not renew the timestamp. Expiry is reported only in this one
  // event, as the timestamp then restarts.
  if (expired || sample_min_rtt < min_rtt_ || min_rtt_ == 0) {
    min_rtt_ = sample_min_rtt;
    min_rtt_timestamp_ = now;
  }
  return expired;
}

void BbrCore::UpdateRecoveryState(PacketNumber last_acked, PacketNumber last_sent, bool has_losses,
                                  bool is_round_start) {
  // Every further loss pushes the end of recovery out to the newest packet sent.
  if (has_losses) end_recovery_at_ = last_sent;
  switch (recovery_state_) {
    case BbrRecoveryState::kNotInRecovery:
      if (has_losses) {
        recovery_state_ = BbrRecoveryState::kConservation;
        recovery_window_ = 0;  // set from the bytes in flight by CalculateRecoveryWindow
        // Restarting the round here makes Conservation last until a packet sent after this loss
        // event is acknowledged.
        current_round_trip_end_ = last_sent;
      }
      break;
    case BbrRecoveryState::kConservation:
      if (is_round_start) recovery_state_ = BbrRecoveryState::kGrowth;
      [[fallthrough]];
    case BbrRecoveryState::kGrowth:
      // Reached from Conservation too, so recovery can end in the event that would have begun
      // Growth.
      if (!has_losses && end_recovery_at_ < last_acked) recovery_state_ = BbrRecoveryState::kNotInRecovery;
      break;
  }
}

void BbrCore::CheckIfFullBandwidthReached(Bandwidth bandwidth, bool exit_due_to_loss) {
  if (last_sample_is_app_limited_) return;
  // The reference moves only on sufficient growth. After 100, estimates of 110, 115 and 120 all
  // miss 125 and the third ends Startup; 130 would have reset the count.
  if (bandwidth >= TruncToUint64(static_cast<double>(bandwidth_at_last_round_) * kStartupGrowthTarget)) {
    bandwidth_at_last_round_ = bandwidth;
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= num_startup_rtts_ || exit_due_to_loss) is_at_full_bandwidth_ = true;
}

void BbrCore::MaybeExitStartupOrDrain(ByteCount target_at_unit_gain, ByteCount bytes_in_flight) {
  if (mode_ == BbrMode::kStartup && is_at_full_bandwidth_) {
    mode_ = BbrMode::kDrain;
    congestion_window_gain_ = high_cwnd_gain_;
  }
  // Checked after the switch above, so one call can pass from Startup through Drain to ProbeBW
  // when little is in flight.
  if (mode_ == BbrMode::kDrain && target_at_unit_gain >= bytes_in_flight) EnterProbeBandwidthMode();
}

void BbrCore::EnterStartupMode() {
  mode_ = BbrMode::kStartup;
  congestion_window_gain_ = high_cwnd_gain_;
}

void BbrCore::EnterProbeBandwidthMode() {
  mode_ = BbrMode::kProbeBW;
  congestion_window_gain_ = congestion_window_gain_constant_;
}

bool BbrCore::MaybeEnterOrExitProbeRtt(MonoTime now, bool is_round_start, bool min_rtt_expired,
                                       ByteCount bytes_in_flight, ByteCount low_in_flight) {
  // After an idle spell the old minimum has merely aged and was just replaced by a new sample, so
  // no probe is started.
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != BbrMode::kProbeRTT) {
    mode_ = BbrMode::kProbeRTT;
    exit_probe_rtt_at_ = 0;
  }
  // Taken before a possible exit, so the event that leaves ProbeRTT still answers true.
  const bool in_probe_rtt = mode_ == BbrMode::kProbeRTT;
  if (in_probe_rtt) {
    if (exit_probe_rtt_at_ == 0) {
      // The timer starts once the queue has drained to about the minimum window.
      if (bytes_in_flight < low_in_flight) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      // Both the time and a round start are needed: with the timer ending at 1200 ms and the next
      // round starting at 1250 ms, the mode ends at 1250 ms.
      if (is_round_start) probe_rtt_round_passed_ = true;
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        // Renewing the timestamp puts the next expiry 10 s after this exit; an older one could
        // send the sender straight back into ProbeRTT.
        min_rtt_timestamp_ = now;
        if (is_at_full_bandwidth_) {
          EnterProbeBandwidthMode();
        } else {
          EnterStartupMode();
        }
      }
    }
  }
  // The exemption holds for one event only.
  exiting_quiescence_ = false;
  return in_probe_rtt;
}

void BbrCore::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount target, ByteCount total_bytes_acked,
                                        ByteCount min_window, ByteCount max_window) {
  if (mode_ == BbrMode::kProbeRTT) return;
  if (is_at_full_bandwidth_) {
    // The window drops to a lower target at once but rises only by the bytes acknowledged: from
    // 100000 with 3000 acknowledged, a target of 80000 gives 80000 and one of 120000 gives 103000.
    congestion_window_ = std::min(target, congestion_window_ + bytes_acked);
  } else if (congestion_window_ < target || total_bytes_acked < initial_congestion_window_) {
    // Before full bandwidth the window only grows, by what was acknowledged.
    congestion_window_ += bytes_acked;
  }
  congestion_window_ = std::min(std::max(congestion_window_, min_window), max_window);
}

void BbrCore::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost, ByteCount bytes_in_flight,
                                      ByteCount max_datagram_size, ByteCount min_window) {
  if (!InRecovery()) return;
  // Zero marks a recovery that has just begun. This must run in the same event as
  // UpdateRecoveryState, because until then GetCongestionWindow answers 0 outside ProbeRTT.
  if (recovery_window_ == 0) {
    recovery_window_ = bytes_in_flight + bytes_acked;
  } else {
    // Losses shrink the window and only Growth adds acknowledged bytes: 30000 less 3000 lost is
    // 27000, plus 2400 acknowledged in Growth is 29400. The floor below, bytes in flight plus
    // bytes acknowledged, lets new data replace what has arrived.
    recovery_window_ = recovery_window_ >= bytes_lost ? recovery_window_ - bytes_lost : max_datagram_size;
    if (recovery_state_ == BbrRecoveryState::kGrowth) recovery_window_ += bytes_acked;
    recovery_window_ = std::max(recovery_window_, bytes_in_flight + bytes_acked);
  }
  recovery_window_ = std::max(recovery_window_, min_window);
}

}  // namespace harlix::transport::congestion
