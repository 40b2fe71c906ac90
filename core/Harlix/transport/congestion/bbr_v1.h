// The first BBR sender (keyword `bbr_harlix_v1`): the modes of BBR with a
// delivery-rate sampler, windowed maxima of delivery rate and of ack
// aggregation and a minimum-RTT estimate. Its bandwidth estimate is the
// window over the smoothed RTT and it paces at 1.25 times that estimate, so
// its modes act on the congestion window alone.
#pragma once

#include <memory>
#include <unordered_map>

#include "Harlix/transport/congestion/pacer.h"
#include "Harlix/transport/congestion/sender.h"
#include "Harlix/transport/congestion/windowed_filter.h"

namespace harlix::transport::congestion::bbr_v1 {

enum class Mode { kStartup = 0, kDrain = 1, kProbeBW = 2, kProbeRTT = 3 };
enum class RecoveryState { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

// The sampler's state when a packet left.
struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
};

struct ConnectionStateOnSentPacket {
  PacketNumber packet_number = 0;
  MonoTime send_time = 0;
  ByteCount size = 0;
  ByteCount total_bytes_sent_at_last_acked_packet = 0;
  MonoTime last_acked_packet_sent_time = 0;
  MonoTime last_acked_packet_ack_time = 0;
  SendTimeState send_time_state;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = kInfiniteRTT;
  SendTimeState state_at_send;
};

// Delivery rates from the sending and acknowledging of each retransmittable
// packet in flight.
class BandwidthSampler {
 public:
  void OnPacketSent(MonoTime sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  // The sample of an acknowledged packet; invalid when it is not held.
  BandwidthSample OnPacketAcked(MonoTime ack_time, PacketNumber number);
  // Forgets a lost packet and counts its bytes.
  void OnCongestionEvent(PacketNumber number);
  void OnAppLimited();

  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  bool IsAppLimited() const { return is_app_limited_; }
  std::size_t PacketsHeld() const { return connection_stats_.size(); }

 private:
  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  MonoTime last_acked_packet_sent_time_ = 0;
  MonoTime last_acked_packet_ack_time_ = 0;
  PacketNumber last_send_packet_ = 0;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = 0;
  std::unordered_map<PacketNumber, ConnectionStateOnSentPacket> connection_stats_;
};

class BbrSender final : public CongestionSenderEx {
 public:
  // `recovery_window` only seeds the recovery window, which entering
  // recovery resets before any use.
  BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window, ByteCount recovery_window);

  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() const override;
  bool HasPacingBudget(MonoTime now) const override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool InRecovery() const override { return recovery_state_ != RecoveryState::kNotInRecovery; }
  bool InSlowStart() const override { return mode_ == Mode::kStartup; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override {}
  void OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  Result<void> SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RTTStats* stats) override { rtt_stats_ = stats; }
  MonoTime TimeUntilSend(ByteCount bytes_in_flight) override;
  void OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;

  // The window over the smoothed RTT in bits per second; infinite before
  // the first smoothed RTT. It also feeds the pacer.
  Bandwidth BandwidthEstimate() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  ByteCount MinCongestionWindow() const { return initial_congestion_window_; }
  ByteCount MaxCongestionWindow() const;

  Mode mode() const { return mode_; }
  RecoveryState recovery_state() const { return recovery_state_; }
  ByteCount RecoveryWindow() const { return recovery_window_; }
  Duration MinRtt() const { return min_rtt_; }
  double CongestionWindowGain() const { return congestion_window_gain_; }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  RoundTripCount RoundTrips() const { return round_trip_count_; }
  std::int64_t MaxBandwidthSample() const { return max_bandwidth_.GetBest(); }
  MonoTime ExitProbeRttAt() const { return exit_probe_rtt_at_; }
  const BandwidthSampler& sampler() const { return sampler_; }
  const Pacer& pacer() const { return pacer_; }

 private:
  using MaxFilter = WindowedFilter<std::int64_t, RoundTripCount, ThreeWay, EmptyWhenTimeZero>;

  bool UpdateRoundTripCounter(PacketNumber last_acked);
  bool UpdateBandwidthAndMinRtt(MonoTime now, std::span<const AckedPacketInfo> acked);
  void UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start);
  ByteCount UpdateAckAggregationBytes(MonoTime ack_time, ByteCount newly_acked);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(MonoTime now);
  void MaybeEnterOrExitProbeRtt(MonoTime now, bool is_round_start, bool min_rtt_expired);
  void EnterStartupMode();
  void EnterProbeBandwidthMode();
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);

  Mode mode_ = Mode::kStartup;
  const RTTStats* rtt_stats_ = nullptr;
  ByteCount bytes_in_flight_ = 0;
  BandwidthSampler sampler_;
  RoundTripCount round_trip_count_ = 0;
  PacketNumber last_send_packet_ = 0;
  PacketNumber current_round_trip_end_ = 0;
  MaxFilter max_bandwidth_;
  MaxFilter max_ack_height_;
  MonoTime aggregation_epoch_start_time_ = 0;
  ByteCount aggregation_epoch_bytes_ = 0;
  Duration min_rtt_ = 0;
  MonoTime min_rtt_timestamp_ = 0;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  double high_cwnd_gain_;
  double congestion_window_gain_;
  double congestion_window_gain_const_;
  RoundTripCount num_startup_rtts_;
  bool is_at_full_bandwidth_ = false;
  RoundTripCount rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  MonoTime exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  RecoveryState recovery_state_ = RecoveryState::kNotInRecovery;
  PacketNumber end_recovery_at_ = 0;
  ByteCount recovery_window_;
  Pacer pacer_;
  ByteCount max_datagram_size_;
};

std::unique_ptr<BbrSender> NewBBRSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                                        ByteCount recovery_window);

}  // namespace harlix::transport::congestion::bbr_v1
