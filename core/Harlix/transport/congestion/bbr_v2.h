// The second BBR sender (keywords `bbr` and `bbr_harlix_v2`): BBR's modes
// over a windowed-maximum bottleneck bandwidth and a minimum RTT, built on a
// per-packet bandwidth sampler and an ack-aggregation tracker. It paces at
// the bandwidth estimate times the window gain (2 in every mode), so its
// modes act on the congestion window alone.
#pragma once

#include <memory>

#include "Harlix/transport/congestion/bbr_core.h"
#include "Harlix/transport/congestion/bbr_v2_sampler.h"
#include "Harlix/transport/congestion/pacer.h"
#include "Harlix/transport/congestion/sender.h"
#include "Harlix/transport/congestion/windowed_filter.h"

namespace harlix::transport::congestion::bbr_v2 {

class BbrSender final : public CongestionSenderEx {
 public:
  BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window, ByteCount max_congestion_window);

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() const override { return core_.GetCongestionWindow(MinCongestionWindow()); }
  bool HasPacingBudget(MonoTime now) const override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool InRecovery() const override { return core_.InRecovery(); }
  bool InSlowStart() const override { return core_.mode() == BbrMode::kStartup; }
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
  std::int64_t BandwidthForPacer() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  // The minimum RTT, else the connection's, else 100 ms.
  Duration GetMinRtt() const;
  ByteCount MinCongestionWindow() const;
  ByteCount MaxCongestionWindow() const { return max_congestion_window_; }

  const BbrCore& core() const { return core_; }
  Bandwidth MaxBandwidth() const { return max_bandwidth_.GetBest(); }
  ByteCount BytesInFlight() const { return bytes_in_flight_; }
  const BandwidthSampler& sampler() const { return sampler_; }
  const Pacer& pacer() const { return pacer_; }

 private:
  using MaxBandwidthFilter = WindowedFilter<Bandwidth, RoundTripCount, ThreeWay, EmptyWhenSampleZero>;

  bool ShouldExitStartupDueToLoss(const SendTimeState& last_packet_send_state) const;

  BbrCore core_;
  const RTTStats* rtt_stats_ = nullptr;
  Pacer pacer_;
  BandwidthSampler sampler_;
  PacketNumber last_sent_packet_ = kInvalidPacketNumber;
  std::uint64_t num_loss_events_in_round_ = 0;
  ByteCount bytes_lost_in_round_ = 0;
  MaxBandwidthFilter max_bandwidth_;
  ByteCount max_congestion_window_;
  ByteCount max_datagram_size_;
  ByteCount bytes_in_flight_ = 0;
};

std::unique_ptr<BbrSender> NewBbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                                        ByteCount max_congestion_window);

}  // namespace harlix::transport::congestion::bbr_v2
