#include "Harlix/transport/congestion/bbr_v1.h"

#include <algorithm>

#include "Harlix/transport/congestion/cubic_sender.h"
#include "Harlix/transport/congestion/rate_math.h"

namespace harlix::transport::congestion::bbr_v1 {
namespace {

constexpr ByteCount kInitialPacerDatagramSize = 1252;
constexpr ByteCount kMaxWindowPackets = 10000;
constexpr RoundTripCount kBandwidthWindowRounds = 10;
constexpr double kHighCwndGain = 2.77;
constexpr double kCongestionWindowGainConst = 2.0;
constexpr RoundTripCount kNumStartupRtts = 3;
constexpr double kStartupGrowthTarget = 1.25;
constexpr Duration kDefaultMinRtt = 100 * kMillisecond;
constexpr Duration kMinRttExpiry = 10 * kSecond;
constexpr Duration kProbeRttTime = 200 * kMillisecond;

}  // namespace

void BandwidthSampler::OnPacketSent(MonoTime sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                                    bool is_retransmittable) {
  last_send_packet_ = number;
  if (!is_retransmittable) return;
  total_bytes_sent_ += bytes;
  // Leaving an idle connection: the sending rate is measured from here.
  if (bytes_in_flight == 0) {
    last_acked_packet_ack_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  connection_stats_.try_emplace(
      number, ConnectionStateOnSentPacket{
                  number, sent_time, bytes, total_bytes_sent_at_last_acked_packet_, last_acked_packet_sent_time_,
                  last_acked_packet_ack_time_,
                  SendTimeState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_, total_bytes_lost_}});
}

BandwidthSample BandwidthSampler::OnPacketAcked(MonoTime ack_time, PacketNumber number) {
  auto it = connection_stats_.find(number);
  if (it == connection_stats_.end()) return {};
  const ConnectionStateOnSentPacket sent = it->second;
  connection_stats_.erase(it);

  total_bytes_acked_ += sent.size;
  total_bytes_sent_at_last_acked_packet_ = sent.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = sent.send_time;
  last_acked_packet_ack_time_ = ack_time;
  if (is_app_limited_ && end_of_app_limited_phase_ < number) is_app_limited_ = false;
  // Nothing had been acknowledged when the packet left: no interval to measure.
  if (sent.last_acked_packet_sent_time == 0) return {};

  Bandwidth send_rate = kInfiniteBandwidth;
  if (sent.send_time > sent.last_acked_packet_sent_time) {
    send_rate = BandwidthFromDelta(sent.send_time_state.total_bytes_sent - sent.total_bytes_sent_at_last_acked_packet,
                                   sent.send_time - sent.last_acked_packet_sent_time);
  }
  if (ack_time <= sent.last_acked_packet_ack_time) return {};
  const Bandwidth ack_rate = BandwidthFromDelta(total_bytes_acked_ - sent.send_time_state.total_bytes_acked,
                                                ack_time - sent.last_acked_packet_ack_time);
  return {std::min(send_rate, ack_rate), ack_time - sent.send_time, sent.send_time_state};
}

void BandwidthSampler::OnCongestionEvent(PacketNumber number) {
  auto it = connection_stats_.find(number);
  if (it == connection_stats_.end()) return;
  total_bytes_lost_ += it->second.size;
  connection_stats_.erase(it);
}

void BandwidthSampler::OnAppLimited() {
  is_app_limited_ = true;
  end_of_app_limited_phase_ = last_send_packet_;
}

BbrSender::BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                     ByteCount recovery_window)
    : max_bandwidth_(kBandwidthWindowRounds),
      max_ack_height_(kBandwidthWindowRounds),
      congestion_window_(initial_congestion_window),
      initial_congestion_window_(initial_congestion_window),
      high_cwnd_gain_(kHighCwndGain),
      congestion_window_gain_(kHighCwndGain),
      congestion_window_gain_const_(kCongestionWindowGainConst),
      num_startup_rtts_(kNumStartupRtts),
      recovery_window_(recovery_window),
      pacer_([this] { return PacingRateOf(BandwidthEstimate()); }, kInitialPacerDatagramSize),
      max_datagram_size_(initial_max_datagram_size) {}

std::unique_ptr<BbrSender> NewBBRSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                                        ByteCount recovery_window) {
  return std::make_unique<BbrSender>(initial_max_datagram_size, initial_congestion_window, recovery_window);
}

ByteCount BbrSender::MaxCongestionWindow() const { return max_datagram_size_ * kMaxWindowPackets; }

bool BbrSender::CanSend(ByteCount bytes_in_flight) {
  bytes_in_flight_ = bytes_in_flight;
  return bytes_in_flight < GetCongestionWindow();
}

MonoTime BbrSender::TimeUntilSend(ByteCount bytes_in_flight) {
  bytes_in_flight_ = bytes_in_flight;
  return pacer_.TimeUntilSend();
}

ByteCount BbrSender::GetCongestionWindow() const {
  if (mode_ == Mode::kProbeRTT) return MinCongestionWindow();
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

Bandwidth BbrSender::BandwidthEstimate() const {
  if (rtt_stats_ == nullptr || rtt_stats_->SmoothedRTT() == 0) return kInfiniteBandwidth;
  return BandwidthFromDelta(GetCongestionWindow(), rtt_stats_->SmoothedRTT());
}

ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  const Duration min_rtt = min_rtt_ > 0 ? min_rtt_ : kDefaultMinRtt;
  const Bandwidth estimate = BandwidthEstimate();
  if (estimate == kInfiniteBandwidth) return MinCongestionWindow();
  const ByteCount bdp = BytesInDuration(estimate, min_rtt);
  ByteCount target = TruncToInt64(static_cast<double>(bdp) * gain);
  if (target == 0) target = TruncToInt64(static_cast<double>(initial_congestion_window_) * gain);
  return std::max(target, MinCongestionWindow());
}

Result<void> BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < max_datagram_size_) return Fail(DecreasedDatagramSizeError(max_datagram_size_, size));
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
  return {};
}

void BbrSender::OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                             bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_send_packet_ = number;
  bytes_in_flight_ = bytes_in_flight;
  if (bytes_in_flight == 0 && sampler_.IsAppLimited()) exiting_quiescence_ = true;
  if (aggregation_epoch_start_time_ == 0) aggregation_epoch_start_time_ = sent_time;
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, is_retransmittable);
}

void BbrSender::OnCongestionEventEx(ByteCount, MonoTime event_time, std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
  const ByteCount total_acked_before = sampler_.TotalBytesAcked();
  for (const LostPacketInfo& packet : lost) sampler_.OnCongestionEvent(packet.packet_number);

  bool is_round_start = false;
  bool min_rtt_expired = false;
  ByteCount excess_acked = 0;
  if (!acked.empty()) {
    const PacketNumber last_acked = acked.back().packet_number;
    is_round_start = UpdateRoundTripCounter(last_acked);
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked);
    UpdateRecoveryState(last_acked, !lost.empty(), is_round_start);
    excess_acked = UpdateAckAggregationBytes(event_time, sampler_.TotalBytesAcked() - total_acked_before);
  }
  if (is_round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  const ByteCount bytes_acked = sampler_.TotalBytesAcked() - total_acked_before;
  ByteCount bytes_lost = 0;
  for (const LostPacketInfo& packet : lost) bytes_lost += packet.bytes_lost;
  CalculateCongestionWindow(bytes_acked, excess_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);
}

bool BbrSender::UpdateRoundTripCounter(PacketNumber last_acked) {
  if (current_round_trip_end_ != 0 && last_acked <= current_round_trip_end_) return false;
  ++round_trip_count_;
  current_round_trip_end_ = last_send_packet_;
  return true;
}

bool BbrSender::UpdateBandwidthAndMinRtt(MonoTime now, std::span<const AckedPacketInfo> acked) {
  Duration sample_min_rtt = kInfiniteRTT;
  for (const AckedPacketInfo& packet : acked) {
    if (packet.bytes_acked == 0) return false;
    const BandwidthSample sample = sampler_.OnPacketAcked(now, packet.packet_number);
    last_sample_is_app_limited_ = sample.state_at_send.is_app_limited;
    if (sample.rtt > 0) sample_min_rtt = std::min(sample_min_rtt, sample.rtt);
    if (!sample.state_at_send.is_app_limited || sample.bandwidth > BandwidthEstimate()) {
      max_bandwidth_.Update(static_cast<std::int64_t>(std::min<Bandwidth>(sample.bandwidth, INT64_MAX)),
                            round_trip_count_);
    }
  }
  if (sample_min_rtt == kInfiniteRTT) return false;
  const bool expired = min_rtt_ > 0 && now > min_rtt_timestamp_ + kMinRttExpiry;
  if (expired || sample_min_rtt < min_rtt_ || min_rtt_ == 0) {
    min_rtt_ = sample_min_rtt;
    min_rtt_timestamp_ = now;
  }
  return expired;
}

void BbrSender::UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start) {
  if (has_losses) end_recovery_at_ = last_send_packet_;
  switch (recovery_state_) {
    case RecoveryState::kNotInRecovery:
      if (has_losses) {
        recovery_state_ = RecoveryState::kConservation;
        recovery_window_ = 0;  // set from the bytes in flight by CalculateRecoveryWindow
        current_round_trip_end_ = last_send_packet_;
      }
      break;
    case RecoveryState::kConservation:
      if (is_round_start) recovery_state_ = RecoveryState::kGrowth;
      [[fallthrough]];
    case RecoveryState::kGrowth:
      if (!has_losses && end_recovery_at_ < last_acked) recovery_state_ = RecoveryState::kNotInRecovery;
      break;
  }
}

ByteCount BbrSender::UpdateAckAggregationBytes(MonoTime ack_time, ByteCount newly_acked) {
  const ByteCount expected =
      BytesInDuration(static_cast<Bandwidth>(max_bandwidth_.GetBest()), ack_time - aggregation_epoch_start_time_);
  if (aggregation_epoch_bytes_ <= expected) {
    aggregation_epoch_bytes_ = newly_acked;
    aggregation_epoch_start_time_ = ack_time;
    return 0;
  }
  aggregation_epoch_bytes_ += newly_acked;
  const ByteCount excess = aggregation_epoch_bytes_ - expected;
  max_ack_height_.Update(excess, round_trip_count_);
  return excess;
}

void BbrSender::CheckIfFullBandwidthReached() {
  if (last_sample_is_app_limited_) return;
  const Bandwidth estimate = BandwidthEstimate();
  if (estimate >= TruncToUint64(static_cast<double>(bandwidth_at_last_round_) * kStartupGrowthTarget)) {
    bandwidth_at_last_round_ = estimate;
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= num_startup_rtts_) is_at_full_bandwidth_ = true;
}

void BbrSender::MaybeExitStartupOrDrain(MonoTime) {
  if (mode_ == Mode::kStartup && is_at_full_bandwidth_) {
    mode_ = Mode::kDrain;
    congestion_window_gain_ = high_cwnd_gain_;
  }
  if (mode_ == Mode::kDrain && GetTargetCongestionWindow(1.0) >= bytes_in_flight_) EnterProbeBandwidthMode();
}

void BbrSender::EnterStartupMode() {
  mode_ = Mode::kStartup;
  congestion_window_gain_ = high_cwnd_gain_;
}

void BbrSender::EnterProbeBandwidthMode() {
  mode_ = Mode::kProbeBW;
  congestion_window_gain_ = congestion_window_gain_const_;
}

void BbrSender::MaybeEnterOrExitProbeRtt(MonoTime now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != Mode::kProbeRTT) {
    mode_ = Mode::kProbeRTT;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == Mode::kProbeRTT) {
    sampler_.OnAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      // The timer starts once the queue has drained to about the minimum window.
      if (bytes_in_flight_ < MinCongestionWindow() + max_datagram_size_) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        min_rtt_timestamp_ = now;
        if (is_at_full_bandwidth_) {
          EnterProbeBandwidthMode();
        } else {
          EnterStartupMode();
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

void BbrSender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount) {
  if (mode_ == Mode::kProbeRTT) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) target += max_ack_height_.GetBest();
  if (is_at_full_bandwidth_) {
    congestion_window_ = std::min(target, congestion_window_ + bytes_acked);
  } else if (congestion_window_ < target || sampler_.TotalBytesAcked() < initial_congestion_window_) {
    congestion_window_ += bytes_acked;
  }
  congestion_window_ = std::min(std::max(congestion_window_, MinCongestionWindow()), MaxCongestionWindow());
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (!InRecovery()) return;
  if (recovery_window_ == 0) {
    recovery_window_ = bytes_in_flight_ + bytes_acked;
  } else {
    recovery_window_ = recovery_window_ >= bytes_lost ? recovery_window_ - bytes_lost : max_datagram_size_;
    if (recovery_state_ == RecoveryState::kGrowth) recovery_window_ += bytes_acked;
    recovery_window_ = std::max(recovery_window_, bytes_in_flight_ + bytes_acked);
  }
  recovery_window_ = std::max(recovery_window_, MinCongestionWindow());
}

}  // namespace harlix::transport::congestion::bbr_v1
