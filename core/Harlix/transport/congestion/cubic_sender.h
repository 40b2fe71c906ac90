// The loss-based sender of the `cubic` and `new_reno` keywords: slow start
// until hybrid slow start or a loss ends it, then CUBIC growth or one
// datagram per window of acknowledgements, and a cut on each loss.
#pragma once

#include <memory>

#include "Harlix/transport/congestion/cubic.h"
#include "Harlix/transport/congestion/hybrid_slow_start.h"
#include "Harlix/transport/congestion/pacer.h"
#include "Harlix/transport/congestion/sender.h"

namespace harlix::transport::congestion {

class CubicSender final : public CongestionSenderEx {
 public:
  // `reno` selects NewReno growth instead of CUBIC. The maximum window
  // argument is kept but the maximum follows the datagram size.
  CubicSender(bool reno, ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
              ByteCount initial_max_congestion_window);

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < congestion_window_; }
  ByteCount GetCongestionWindow() const override { return congestion_window_; }
  bool HasPacingBudget(MonoTime now) const override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool InRecovery() const override;
  bool InSlowStart() const override { return congestion_window_ < slow_start_threshold_; }
  void MaybeExitSlowStart() override;
  void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes, ByteCount prior_in_flight) override;
  void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                     MonoTime event_time) override;
  void OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  Result<void> SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RTTStats* stats) override { rtt_stats_ = stats; }
  MonoTime TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  void OnCongestionEventEx(ByteCount, MonoTime, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}

  // The window over the smoothed RTT in bits per second; infinite before
  // the first smoothed RTT.
  Bandwidth BandwidthEstimate() const;
  ByteCount SlowStartThreshold() const { return slow_start_threshold_; }
  // The constructor's window arguments, as given.
  ByteCount InitialCongestionWindow() const { return initial_congestion_window_; }
  ByteCount InitialMaxCongestionWindow() const { return initial_max_congestion_window_; }
  ByteCount MinCongestionWindow() const { return 2 * max_datagram_size_; }
  ByteCount MaxCongestionWindow() const;
  const Cubic& cubic() const { return cubic_; }
  const Pacer& pacer() const { return pacer_; }

 private:
  bool IsCwndLimited(ByteCount prior_in_flight) const;
  void MaybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, MonoTime event_time);

  HybridSlowStart hybrid_slow_start_;
  const RTTStats* rtt_stats_ = nullptr;
  Cubic cubic_;
  Pacer pacer_;
  bool reno_;
  PacketNumber largest_sent_packet_number_ = kInvalidPacketNumber;
  PacketNumber largest_acked_packet_number_ = kInvalidPacketNumber;
  PacketNumber largest_sent_at_last_cutback_ = kInvalidPacketNumber;
  bool last_cutback_exited_slowstart_ = false;
  ByteCount congestion_window_;
  ByteCount slow_start_threshold_;
  std::uint64_t num_acked_packets_ = 0;
  ByteCount initial_congestion_window_;
  ByteCount initial_max_congestion_window_;
  ByteCount max_datagram_size_;
};

std::unique_ptr<CubicSender> NewCubicSender(bool reno, ByteCount initial_max_datagram_size,
                                            ByteCount initial_congestion_window,
                                            ByteCount initial_max_congestion_window);

// 1.25 times a bandwidth estimate in bytes per second, in unsigned
// arithmetic: the pacing rate of the senders that pace at their estimate.
std::int64_t PacingRateOf(Bandwidth estimate);

}  // namespace harlix::transport::congestion
