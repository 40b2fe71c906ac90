// What both BBR senders share: the per-packet sending state and the rate
// samples taken from it, and the state machine of modes, round trips,
// minimum RTT, recovery and congestion window that acts on those samples.
// Each sender feeds it its own bandwidth estimate and targets.
#pragma once

#include <optional>

#include "Harlix/transport/congestion/sender.h"

namespace harlix::transport::congestion {

enum class BbrMode { kStartup = 0, kDrain = 1, kProbeBW = 2, kProbeRTT = 3 };
enum class BbrRecoveryState { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

// The sampler's running totals when a packet left.
struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
  ByteCount bytes_in_flight = 0;  // including the packet itself
};

struct ConnectionStateOnSentPacket {
  MonoTime sent_time = 0;
  ByteCount size = 0;
  ByteCount total_bytes_sent_at_last_acked_packet = 0;
  MonoTime last_acked_packet_sent_time = 0;
  MonoTime last_acked_packet_ack_time = 0;
  SendTimeState send_time_state;
};

// A delivery-rate sample; the invalid sample has bandwidth 0, an infinite
// RTT and an invalid state.
struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = kInfiniteRTT;
  Bandwidth send_rate = kInfiniteBandwidth;
  SendTimeState state_at_send;
};

// The running totals of a bandwidth sampler and the rate arithmetic on them;
// the sampler around it keeps the per-packet records.
class SamplerTotals {
 public:
  // A packet left: a retransmittable one is counted and its record answered.
  std::optional<ConnectionStateOnSentPacket> OnPacketSent(MonoTime sent_time, PacketNumber number, ByteCount bytes,
                                                          ByteCount bytes_in_flight, bool is_retransmittable);
  // The acknowledgement at `ack_time` of packet `number`, whose record is
  // `sent`: the totals move on and the packet's sample is answered.
  BandwidthSample OnPacketAcked(const ConnectionStateOnSentPacket& sent, MonoTime ack_time, PacketNumber number);
  void AddLost(ByteCount bytes) { total_bytes_lost_ += bytes; }
  // Marks the packets sent until now as sent while app-limited.
  void OnAppLimited();

  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  bool IsAppLimited() const { return is_app_limited_; }
  MonoTime LastAckedPacketAckTime() const { return last_acked_packet_ack_time_; }

 private:
  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  MonoTime last_acked_packet_sent_time_ = 0;
  MonoTime last_acked_packet_ack_time_ = 0;
  PacketNumber last_sent_packet_ = kInvalidPacketNumber;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = kInvalidPacketNumber;
};

// The settings that tell the two senders apart.
struct BbrSettings {
  ByteCount initial_congestion_window = 0;
  ByteCount recovery_window = 0;                          // its value before the first recovery
  double high_cwnd_gain = 2.0;                            // the window gain in Startup and Drain
  double congestion_window_gain_constant = 2.0;           // in ProbeBW
  PacketNumber no_round_trip_end = kInvalidPacketNumber;  // the round end's "none"
};

class BbrCore {
 public:
  explicit BbrCore(const BbrSettings& settings);

  // In ProbeRTT `min_window`; in recovery the smaller of the window and the
  // recovery window; else the window.
  ByteCount GetCongestionWindow(ByteCount min_window) const;
  bool InRecovery() const { return recovery_state_ != BbrRecoveryState::kNotInRecovery; }

  // A new round trip starts when a packet beyond the round's end is
  // acknowledged; the next round ends with the last packet sent.
  bool UpdateRoundTripCounter(PacketNumber last_acked, PacketNumber last_sent);
  // Takes the event's smallest RTT sample (kInfiniteRTT for none); answers
  // whether the minimum RTT had expired (10 s without renewal).
  bool MaybeUpdateMinRtt(MonoTime now, Duration sample_min_rtt);
  void UpdateRecoveryState(PacketNumber last_acked, PacketNumber last_sent, bool has_losses, bool is_round_start);
  // At a round start before full bandwidth: `bandwidth` is the estimate;
  // `exit_due_to_loss` ends Startup too when the estimate did not grow.
  void CheckIfFullBandwidthReached(Bandwidth bandwidth, bool exit_due_to_loss);
  void MaybeExitStartupOrDrain(ByteCount target_at_unit_gain, ByteCount bytes_in_flight);
  // Enters or leaves ProbeRTT; `low_in_flight` is the bytes in flight below
  // which its 200 ms timer starts. Answers whether the sender was in ProbeRTT
  // (its sampler then marks itself app-limited).
  bool MaybeEnterOrExitProbeRtt(MonoTime now, bool is_round_start, bool min_rtt_expired, ByteCount bytes_in_flight,
                                ByteCount low_in_flight);
  // `target` at the current gain, with the ack aggregation already added
  // at full bandwidth.
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount target, ByteCount total_bytes_acked,
                                 ByteCount min_window, ByteCount max_window);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost, ByteCount bytes_in_flight,
                               ByteCount max_datagram_size, ByteCount min_window);

  void SetExitingQuiescence() { exiting_quiescence_ = true; }
  void SetLastSampleIsAppLimited(bool app_limited) { last_sample_is_app_limited_ = app_limited; }

  BbrMode mode() const { return mode_; }
  BbrRecoveryState recovery_state() const { return recovery_state_; }
  double CongestionWindowGain() const { return congestion_window_gain_; }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  RoundTripCount RoundTrips() const { return round_trip_count_; }
  Duration MinRtt() const { return min_rtt_; }
  MonoTime ExitProbeRttAt() const { return exit_probe_rtt_at_; }
  ByteCount CongestionWindow() const { return congestion_window_; }
  ByteCount InitialCongestionWindow() const { return initial_congestion_window_; }
  ByteCount RecoveryWindow() const { return recovery_window_; }

 private:
  void EnterStartupMode();
  void EnterProbeBandwidthMode();

  BbrMode mode_ = BbrMode::kStartup;
  RoundTripCount round_trip_count_ = 0;
  PacketNumber no_round_trip_end_;
  PacketNumber current_round_trip_end_;
  Duration min_rtt_ = 0;
  MonoTime min_rtt_timestamp_ = 0;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  double high_cwnd_gain_;
  double congestion_window_gain_;
  double congestion_window_gain_constant_;
  RoundTripCount num_startup_rtts_ = 3;
  bool is_at_full_bandwidth_ = false;
  RoundTripCount rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  MonoTime exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  BbrRecoveryState recovery_state_ = BbrRecoveryState::kNotInRecovery;
  PacketNumber end_recovery_at_;
  ByteCount recovery_window_;
};

}  // namespace harlix::transport::congestion
