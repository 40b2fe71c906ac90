// The first BBR sender (keyword `bbr_harlix_v1`): the modes of BBR with a
// delivery-rate sampler, windowed maxima of delivery rate and of ack
// aggregation and a minimum-RTT estimate. Its bandwidth estimate is the
// window over the smoothed RTT and it paces at 1.25 times that estimate, so
// its modes act on the congestion window alone.
#pragma once

#include <memory>
#include <unordered_map>

#include "Harlix/transport/congestion/bbr_core.h"
#include "Harlix/transport/congestion/pacer.h"
#include "Harlix/transport/congestion/sender.h"
#include "Harlix/transport/congestion/windowed_filter.h"

namespace harlix::transport::congestion::bbr_v1 {

// Delivery rates from the sending and acknowledging of each retransmittable
// packet in flight, kept by packet number until acknowledged or lost.
class BandwidthSampler {
 public:
  void OnPacketSent(MonoTime sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  // The sample of an acknowledged packet; invalid when it is not held.
  BandwidthSample OnPacketAcked(MonoTime ack_time, PacketNumber number);
  // Forgets a lost packet and counts its bytes.
  void OnCongestionEvent(PacketNumber number);
  void OnAppLimited() { totals_.OnAppLimited(); }

  ByteCount TotalBytesAcked() const { return totals_.TotalBytesAcked(); }
  ByteCount TotalBytesLost() const { return totals_.TotalBytesLost(); }
  bool IsAppLimited() const { return totals_.IsAppLimited(); }
  std::size_t PacketsHeld() const { return connection_stats_.size(); }

 private:
  SamplerTotals totals_;
  std::unordered_map<PacketNumber, ConnectionStateOnSentPacket> connection_stats_;
};

class BbrSender final : public CongestionSenderEx {
 public:
  // `recovery_window` only seeds the recovery window, which entering
  // recovery resets before any use.
  BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window, ByteCount recovery_window);

  bool CanSend(ByteCount bytes_in_flight) override;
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
  MonoTime TimeUntilSend(ByteCount bytes_in_flight) override;
  void OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;

  // The window over the smoothed RTT in bits per second; infinite before
  // the first smoothed RTT. It also feeds the pacer.
  Bandwidth BandwidthEstimate() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  ByteCount MinCongestionWindow() const { return core_.InitialCongestionWindow(); }
  ByteCount MaxCongestionWindow() const;

  const BbrCore& core() const { return core_; }
  std::int64_t MaxBandwidthSample() const { return max_bandwidth_.GetBest(); }
  ByteCount MaxAckHeight() const { return max_ack_height_.GetBest(); }
  const BandwidthSampler& sampler() const { return sampler_; }
  const Pacer& pacer() const { return pacer_; }

 private:
  using MaxFilter = WindowedFilter<std::int64_t, RoundTripCount, ThreeWay, EmptyWhenTimeZero>;

  bool UpdateBandwidthAndMinRtt(MonoTime now, std::span<const AckedPacketInfo> acked);
  // Measures how far acknowledgements run ahead of the bandwidth.
  void UpdateAckAggregationBytes(MonoTime ack_time, ByteCount newly_acked);

  BbrCore core_;
  const RTTStats* rtt_stats_ = nullptr;
  ByteCount bytes_in_flight_ = 0;
  BandwidthSampler sampler_;
  PacketNumber last_send_packet_ = 0;
  MaxFilter max_bandwidth_;
  MaxFilter max_ack_height_;
  MonoTime aggregation_epoch_start_time_ = 0;
  ByteCount aggregation_epoch_bytes_ = 0;
  Pacer pacer_;
  ByteCount max_datagram_size_;
};

std::unique_ptr<BbrSender> NewBBRSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                                        ByteCount recovery_window);

}  // namespace harlix::transport::congestion::bbr_v1
