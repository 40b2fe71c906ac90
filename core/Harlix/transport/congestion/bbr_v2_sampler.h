// The bandwidth sampler of the second BBR sender: the sending state of each
// packet in a packet-number-indexed queue, delivery-rate samples per
// acknowledgement event, and the tracker of acknowledgement aggregation.
#pragma once

#include <span>

#include "Harlix/transport/congestion/bbr_core.h"
#include "Harlix/transport/congestion/packet_number_indexed_queue.h"
#include "Harlix/transport/congestion/sender.h"
#include "Harlix/transport/congestion/windowed_filter.h"

namespace harlix::transport::congestion::bbr_v2 {

// Bytes acknowledged beyond what the bandwidth explains, in one epoch.
struct ExtraAckedEvent {
  ByteCount extra_acked = 0;
  ByteCount bytes_acked = 0;
  Duration time_delta = 0;
  RoundTripCount round = 0;
};

// The sampler's answer to one acknowledgement or loss event.
struct CongestionEventSample {
  Bandwidth sample_max_bandwidth = 0;
  bool sample_is_app_limited = false;
  Duration sample_rtt = kInfiniteRTT;
  SendTimeState last_packet_send_state;
  ByteCount extra_acked = 0;
};

struct ByExtraAcked {
  auto operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const { return a.extra_acked <=> b.extra_acked; }
};
struct EmptyWhenNoExtraAcked {
  template <class E>
  bool operator()(const E& best) const {
    return best.sample.extra_acked == 0;
  }
};

// Measures how far acknowledgements arrive ahead of the bandwidth estimate.
class MaxAckHeightTracker {
 public:
  using Filter = WindowedFilter<ExtraAckedEvent, RoundTripCount, ByExtraAcked, EmptyWhenNoExtraAcked>;

  explicit MaxAckHeightTracker(RoundTripCount window) : max_ack_height_filter_(window) {}

  // Folds in `bytes` acknowledged at `ack_time`; answers the extra bytes.
  ByteCount Update(Bandwidth bandwidth, RoundTripCount round, MonoTime ack_time, ByteCount bytes);
  ByteCount Get() const { return max_ack_height_filter_.GetBest().extra_acked; }

 private:
  Filter max_ack_height_filter_;
  MonoTime aggregation_epoch_start_time_ = 0;
  ByteCount aggregation_epoch_bytes_ = 0;
  double ack_aggregation_bandwidth_threshold_ = 1.0;
};

class BandwidthSampler {
 public:
  explicit BandwidthSampler(RoundTripCount max_height_tracker_window_length)
      : max_ack_height_tracker_(max_height_tracker_window_length) {}

  void OnPacketSent(MonoTime sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  // Samples the event's acknowledgements and counts its losses; records
  // stay until RemoveObsoletePackets.
  CongestionEventSample OnCongestionEvent(MonoTime ack_time, std::span<const AckedPacketInfo> acked,
                                          std::span<const LostPacketInfo> lost, Bandwidth max_bandwidth,
                                          Bandwidth bandwidth_upper_bound, RoundTripCount round);
  void OnAppLimited() { totals_.OnAppLimited(); }
  // Drops the records of packets below `least_unacked`.
  void RemoveObsoletePackets(PacketNumber least_unacked) { connection_state_map_.RemoveUpTo(least_unacked); }

  ByteCount TotalBytesAcked() const { return totals_.TotalBytesAcked(); }
  ByteCount TotalBytesLost() const { return totals_.TotalBytesLost(); }
  bool IsAppLimited() const { return totals_.IsAppLimited(); }
  ByteCount MaxAckHeight() const { return max_ack_height_tracker_.Get(); }
  const PacketNumberIndexedQueue<ConnectionStateOnSentPacket>& ConnectionStateMap() const {
    return connection_state_map_;
  }

 private:
  BandwidthSample OnPacketAcknowledged(MonoTime ack_time, PacketNumber number);
  SendTimeState OnPacketLost(PacketNumber number, ByteCount bytes);
  ByteCount OnAckEventEnd(Bandwidth bandwidth_estimate, RoundTripCount round);

  SamplerTotals totals_;
  PacketNumber last_acked_packet_ = kInvalidPacketNumber;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connection_state_map_;
  MaxAckHeightTracker max_ack_height_tracker_;
  ByteCount total_bytes_acked_after_last_ack_event_ = 0;
};

}  // namespace harlix::transport::congestion::bbr_v2
