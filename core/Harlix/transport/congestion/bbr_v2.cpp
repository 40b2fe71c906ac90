#include "Harlix/transport/congestion/bbr_v2.h"

#include <algorithm>

#include "Harlix/transport/congestion/rate_math.h"

namespace harlix::transport::congestion::bbr_v2 {
namespace {

constexpr ByteCount kPacerDatagramSize = 1280;
constexpr ByteCount kPacerInitialBudget = 12800;
constexpr ByteCount kMinCongestionWindow = 5120;
constexpr RoundTripCount kBandwidthWindowRounds = 10;
constexpr double kDefaultGain = 2.0;
constexpr RoundTripCount kNumStartupRtts = 3;
constexpr double kStartupGrowthTarget = 1.25;
constexpr std::int64_t kMinPacingRate = 65536;
constexpr Duration kDefaultMinRtt = 100 * kMillisecond;
constexpr Duration kMinRttExpiry = 10 * kSecond;
constexpr Duration kProbeRttTime = 200 * kMillisecond;
// ProbeRTT's timer starts once in flight is below the minimum window plus this.
constexpr ByteCount kProbeRttInFlightMargin = 1452;
constexpr std::uint64_t kStartupLossEventsThreshold = 8;
constexpr double kStartupFullLossRate = 0.02;
// An unused window of more than this many datagrams makes the sender app-limited.
constexpr ByteCount kAppLimitedSlackPackets = 10;

}  // namespace

BbrSender::BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                     ByteCount max_congestion_window)
    : pacer_([this] { return bandwidthForPacer(); }, kPacerDatagramSize, kPacerInitialBudget),
      sampler_(kBandwidthWindowRounds),
      max_bandwidth_(kBandwidthWindowRounds),
      congestion_window_(initial_congestion_window),
      initial_congestion_window_(initial_congestion_window),
      max_congestion_window_(max_congestion_window),
      min_congestion_window_(kMinCongestionWindow),
      high_cwnd_gain_(kDefaultGain),
      congestion_window_gain_(kDefaultGain),
      congestion_window_gain_constant_(kDefaultGain),
      num_startup_rtts_(kNumStartupRtts),
      recovery_window_(max_congestion_window),
      max_datagram_size_(initial_max_datagram_size) {}

std::unique_ptr<BbrSender> NewBbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                                        ByteCount max_congestion_window) {
  return std::make_unique<BbrSender>(initial_max_datagram_size, initial_congestion_window, max_congestion_window);
}

std::int64_t BbrSender::bandwidthForPacer() const {
  const std::int64_t rate =
      TruncToInt64(static_cast<double>(max_bandwidth_.GetBest()) * congestion_window_gain_ * 0.125);
  return std::max(rate, kMinPacingRate);
}

ByteCount BbrSender::GetCongestionWindow() const {
  if (mode_ == bbrMode::kProbeRTT) return min_congestion_window_;
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

Duration BbrSender::GetMinRtt() const {
  if (min_rtt_ != 0) return min_rtt_;
  if (rtt_stats_ != nullptr && rtt_stats_->MinRTT() != 0) return rtt_stats_->MinRTT();
  return kDefaultMinRtt;
}

ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  const ByteCount bdp = BytesInDuration(max_bandwidth_.GetBest(), GetMinRtt());
  ByteCount window = TruncToInt64(static_cast<double>(bdp) * gain);
  if (window == 0) window = TruncToInt64(static_cast<double>(initial_congestion_window_) * gain);
  return std::max(window, min_congestion_window_);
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
  last_sent_packet_ = number;
  bytes_in_flight_ = bytes_in_flight;
  if (bytes_in_flight == 0) exiting_quiescence_ = true;
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, is_retransmittable);
  // A window far from full says nothing about the path's bandwidth.
  const ByteCount window = GetCongestionWindow();
  if (bytes_in_flight < window && window - bytes_in_flight > kAppLimitedSlackPackets * max_datagram_size_) {
    sampler_.OnAppLimited();
  }
}

void BbrSender::OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                                    std::span<const AckedPacketInfo> acked, std::span<const LostPacketInfo> lost) {
  const ByteCount total_acked_before = sampler_.TotalBytesAcked();
  const ByteCount total_lost_before = sampler_.TotalBytesLost();

  bytes_in_flight_ = prior_in_flight;
  for (const AckedPacketInfo& packet : acked) bytes_in_flight_ -= packet.bytes_acked;
  for (const LostPacketInfo& packet : lost) bytes_in_flight_ -= packet.bytes_lost;

  bool is_round_start = false;
  if (!acked.empty()) {
    const PacketNumber last_acked = acked.back().packet_number;
    is_round_start = UpdateRoundTripCounter(last_acked);
    if (is_at_full_bandwidth_) UpdateRecoveryState(last_acked, !lost.empty(), is_round_start);
  }

  const CongestionEventSample sample = sampler_.OnCongestionEvent(event_time, acked, lost, max_bandwidth_.GetBest(),
                                                                  kInfiniteBandwidth, round_trip_count_);
  if (sample.last_packet_send_state.is_valid) {
    last_sample_is_app_limited_ = sample.last_packet_send_state.is_app_limited;
  }
  if (sampler_.TotalBytesAcked() != total_acked_before &&
      (!sample.sample_is_app_limited || sample.sample_max_bandwidth > max_bandwidth_.GetBest())) {
    max_bandwidth_.Update(sample.sample_max_bandwidth, round_trip_count_);
  }
  const bool min_rtt_expired = MaybeUpdateMinRtt(event_time, sample.sample_rtt);

  const ByteCount bytes_lost = sampler_.TotalBytesLost() - total_lost_before;
  if (!lost.empty()) {
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ += bytes_lost;
  }
  if (is_round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached(sample.last_packet_send_state);
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  const ByteCount bytes_acked = sampler_.TotalBytesAcked() - total_acked_before;
  CalculateCongestionWindow(bytes_acked, sample.extra_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);

  // Records older than the acknowledged packets' neighbours can no longer
  // be acknowledged or lost.
  if (!acked.empty()) {
    sampler_.RemoveObsoletePackets(acked.back().packet_number - 2);
  } else {
    sampler_.RemoveObsoletePackets(lost.back().packet_number + 1);
  }
  if (is_round_start) {
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

bool BbrSender::UpdateRoundTripCounter(PacketNumber last_acked) {
  if (current_round_trip_end_ != kInvalidPacketNumber && last_acked <= current_round_trip_end_) return false;
  ++round_trip_count_;
  current_round_trip_end_ = last_sent_packet_;
  return true;
}

void BbrSender::UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start) {
  if (has_losses) end_recovery_at_ = last_sent_packet_;
  switch (recovery_state_) {
    case bbrRecoveryState::kNotInRecovery:
      if (has_losses) {
        recovery_state_ = bbrRecoveryState::kConservation;
        recovery_window_ = 0;  // set from the bytes in flight by CalculateRecoveryWindow
        current_round_trip_end_ = last_sent_packet_;
      }
      break;
    case bbrRecoveryState::kConservation:
      if (is_round_start) recovery_state_ = bbrRecoveryState::kGrowth;
      [[fallthrough]];
    case bbrRecoveryState::kGrowth:
      if (!has_losses && end_recovery_at_ < last_acked) recovery_state_ = bbrRecoveryState::kNotInRecovery;
      break;
  }
}

bool BbrSender::MaybeUpdateMinRtt(MonoTime now, Duration sample_min_rtt) {
  if (sample_min_rtt == kInfiniteRTT) return false;
  const bool expired = min_rtt_ != 0 && now > min_rtt_timestamp_ + kMinRttExpiry;
  if (expired || sample_min_rtt < min_rtt_ || min_rtt_ == 0) {
    min_rtt_ = sample_min_rtt;
    min_rtt_timestamp_ = now;
  }
  return expired;
}

void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& last_packet_send_state) {
  if (last_sample_is_app_limited_) return;
  const Bandwidth best = max_bandwidth_.GetBest();
  if (best >= TruncToUint64(static_cast<double>(bandwidth_at_last_round_) * kStartupGrowthTarget)) {
    bandwidth_at_last_round_ = best;
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= num_startup_rtts_ || ShouldExitStartupDueToLoss(last_packet_send_state)) {
    is_at_full_bandwidth_ = true;
  }
}

bool BbrSender::ShouldExitStartupDueToLoss(const SendTimeState& state) const {
  if (num_loss_events_in_round_ < kStartupLossEventsThreshold || !state.is_valid) return false;
  const ByteCount in_flight_at_send = state.bytes_in_flight;
  return in_flight_at_send > 0 && bytes_lost_in_round_ > 0 &&
         bytes_lost_in_round_ > TruncToInt64(static_cast<double>(in_flight_at_send) * kStartupFullLossRate);
}

void BbrSender::MaybeExitStartupOrDrain(MonoTime) {
  if (mode_ == bbrMode::kStartup && is_at_full_bandwidth_) {
    mode_ = bbrMode::kDrain;
    congestion_window_gain_ = high_cwnd_gain_;
  }
  if (mode_ == bbrMode::kDrain && GetTargetCongestionWindow(1.0) >= bytes_in_flight_) EnterProbeBandwidthMode();
}

void BbrSender::EnterStartupMode() {
  mode_ = bbrMode::kStartup;
  congestion_window_gain_ = high_cwnd_gain_;
}

void BbrSender::EnterProbeBandwidthMode() {
  mode_ = bbrMode::kProbeBW;
  congestion_window_gain_ = congestion_window_gain_constant_;
}

void BbrSender::MaybeEnterOrExitProbeRtt(MonoTime now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != bbrMode::kProbeRTT) {
    mode_ = bbrMode::kProbeRTT;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == bbrMode::kProbeRTT) {
    sampler_.OnAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      // The timer starts once the queue has drained to about the minimum window.
      if (bytes_in_flight_ < min_congestion_window_ + kProbeRttInFlightMargin) {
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
  if (mode_ == bbrMode::kProbeRTT) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) {
    target += sampler_.MaxAckHeight();
    congestion_window_ = std::min(target, congestion_window_ + bytes_acked);
  } else if (congestion_window_ < target || sampler_.TotalBytesAcked() < initial_congestion_window_) {
    congestion_window_ += bytes_acked;
  }
  congestion_window_ = std::min(std::max(congestion_window_, min_congestion_window_), max_congestion_window_);
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (!InRecovery()) return;
  if (recovery_window_ == 0) {
    recovery_window_ = bytes_in_flight_ + bytes_acked;
  } else {
    recovery_window_ = recovery_window_ >= bytes_lost ? recovery_window_ - bytes_lost : max_datagram_size_;
    if (recovery_state_ == bbrRecoveryState::kGrowth) recovery_window_ += bytes_acked;
    recovery_window_ = std::max(recovery_window_, bytes_in_flight_ + bytes_acked);
  }
  recovery_window_ = std::max(recovery_window_, min_congestion_window_);
}

}  // namespace harlix::transport::congestion::bbr_v2
