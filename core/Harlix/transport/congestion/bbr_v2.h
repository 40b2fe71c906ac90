// The second BBR sender (keywords `bbr` and `bbr_harlix_v2`): BBR's modes
// over a windowed-maximum bottleneck bandwidth and a minimum RTT, built on a
// per-packet bandwidth sampler and an ack-aggregation tracker. It paces at
// the bandwidth estimate times the window gain (2 in every mode), so its
// modes act on the congestion window alone.
#pragma once

#include <memory>

#include "Harlix/transport/congestion/bbr_v2_sampler.h"
#include "Harlix/transport/congestion/pacer.h"
#include "Harlix/transport/congestion/sender.h"
#include "Harlix/transport/congestion/windowed_filter.h"

namespace harlix::transport::congestion::bbr_v2 {

enum class bbrMode { kStartup = 0, kDrain = 1, kProbeBW = 2, kProbeRTT = 3 };
enum class bbrRecoveryState { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

class BbrSender final : public CongestionSenderEx {
 public:
  BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window, ByteCount max_congestion_window);

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() const override;
  bool HasPacingBudget(MonoTime now) const override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool InRecovery() const override { return recovery_state_ != bbrRecoveryState::kNotInRecovery; }
  bool InSlowStart() const override { return mode_ == bbrMode::kStartup; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override {}
  void OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  Result<void> SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RTTStats* stats) override { rtt_stats_ = stats; }
  MonoTime TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  void OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;

  // The pacer's rate in bytes per second.
  std::int64_t bandwidthForPacer() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  Duration GetMinRtt() const;

  bbrMode mode() const { return mode_; }
  bbrRecoveryState recovery_state() const { return recovery_state_; }
  ByteCount RecoveryWindow() const { return recovery_window_; }
  Bandwidth MaxBandwidth() const { return max_bandwidth_.GetBest(); }
  Duration MinRtt() const { return min_rtt_; }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  RoundTripCount RoundTrips() const { return round_trip_count_; }
  MonoTime ExitProbeRttAt() const { return exit_probe_rtt_at_; }
  ByteCount MinCongestionWindow() const { return min_congestion_window_; }
  ByteCount MaxCongestionWindow() const { return max_congestion_window_; }
  ByteCount BytesInFlight() const { return bytes_in_flight_; }
  const BandwidthSampler& sampler() const { return sampler_; }
  const Pacer& pacer() const { return pacer_; }

 private:
  using MaxBandwidthFilter = WindowedFilter<Bandwidth, RoundTripCount, ThreeWay, EmptyWhenSampleZero>;

  bool UpdateRoundTripCounter(PacketNumber last_acked);
  void UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start);
  bool MaybeUpdateMinRtt(MonoTime now, Duration sample_min_rtt);
  void CheckIfFullBandwidthReached(const SendTimeState& last_packet_send_state);
  bool ShouldExitStartupDueToLoss(const SendTimeState& last_packet_send_state) const;
  void MaybeExitStartupOrDrain(MonoTime now);
  void MaybeEnterOrExitProbeRtt(MonoTime now, bool is_round_start, bool min_rtt_expired);
  void EnterStartupMode();
  void EnterProbeBandwidthMode();
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);

  const RTTStats* rtt_stats_ = nullptr;
  Pacer pacer_;
  bbrMode mode_ = bbrMode::kStartup;
  BandwidthSampler sampler_;
  RoundTripCount round_trip_count_ = 0;
  PacketNumber last_sent_packet_ = kInvalidPacketNumber;
  PacketNumber current_round_trip_end_ = kInvalidPacketNumber;
  std::uint64_t num_loss_events_in_round_ = 0;
  ByteCount bytes_lost_in_round_ = 0;
  MaxBandwidthFilter max_bandwidth_;
  Duration min_rtt_ = 0;
  MonoTime min_rtt_timestamp_ = 0;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  ByteCount max_congestion_window_;
  ByteCount min_congestion_window_;
  double high_cwnd_gain_;
  double congestion_window_gain_;
  double congestion_window_gain_constant_;
  RoundTripCount num_startup_rtts_;
  bool is_at_full_bandwidth_ = false;
  RoundTripCount rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  MonoTime exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  bbrRecoveryState recovery_state_ = bbrRecoveryState::kNotInRecovery;
  PacketNumber end_recovery_at_ = kInvalidPacketNumber;
  ByteCount recovery_window_;
  ByteCount max_datagram_size_;
  ByteCount bytes_in_flight_ = 0;
};

std::unique_ptr<BbrSender> NewBbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                                        ByteCount max_congestion_window);

}  // namespace harlix::transport::congestion::bbr_v2
