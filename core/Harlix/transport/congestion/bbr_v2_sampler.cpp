/*
 * Keeps a record of the connection's state at each packet's departure and turns acknowledgements
 * into bandwidth and RTT samples. OnCongestionEvent handles the losses first, then reduces the
 * acknowledged packets to one sample, and last lets the tracker compare the newly acknowledged
 * bytes with the bandwidth. Records outlive the event until RemoveObsoletePackets drops them.
 */
#include "Harlix/transport/congestion/bbr_v2_sampler.h"

#include <algorithm>

#include "Harlix/transport/congestion/rate_math.h"

namespace harlix::transport::congestion::bbr_v2 {

// At 8 Mbit/s, an epoch holding 1000 bytes that gets 3000 more in the same instant expected 0, so
// the extra is 4000. Another 500 a millisecond later make 4500 against 1000 expected: 3500. The
// test uses the bytes held before this acknowledgement.
ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, RoundTripCount round, MonoTime ack_time, ByteCount bytes) {
  const ByteCount expected = BytesInDuration(bandwidth, ack_time - aggregation_epoch_start_time_);
  // Acknowledgements no faster than the bandwidth start a new epoch.
  if (aggregation_epoch_start_time_ == 0 ||
      aggregation_epoch_bytes_ <= TruncToInt64(static_cast<double>(expected) * ack_aggregation_bandwidth_threshold_)) {
    // The filter is left alone here, so Get() still answers the earlier maximum.
    aggregation_epoch_bytes_ = bytes;
    aggregation_epoch_start_time_ = ack_time;
    return 0;
  }
  aggregation_epoch_bytes_ += bytes;
  const ByteCount extra = aggregation_epoch_bytes_ - expected;
  max_ack_height_filter_.Update(
      ExtraAckedEvent{extra, aggregation_epoch_bytes_, ack_time - aggregation_epoch_start_time_, 0}, round);
  return extra;
}

void BandwidthSampler::OnPacketSent(MonoTime sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                                    bool is_retransmittable) {
  auto sent = totals_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, is_retransmittable);
  if (sent) connection_state_map_.Emplace(number, *sent);
}

// The bytes count as lost even when no record is held; only the returned state is then invalid.
SendTimeState BandwidthSampler::OnPacketLost(PacketNumber number, ByteCount bytes) {
  totals_.AddLost(bytes);
  const ConnectionStateOnSentPacket* sent = connection_state_map_.GetEntry(number);
  if (sent == nullptr) return {};
  SendTimeState state = sent->send_time_state;
  state.is_valid = true;
  return state;
}

BandwidthSample BandwidthSampler::OnPacketAcknowledged(MonoTime ack_time, PacketNumber number) {
  last_acked_packet_ = number;
  const ConnectionStateOnSentPacket* sent = connection_state_map_.GetEntry(number);
  if (sent == nullptr) return {};
  return totals_.OnPacketAcked(*sent, ack_time, number);
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(MonoTime ack_time, std::span<const AckedPacketInfo> acked,
                                                          std::span<const LostPacketInfo> lost, Bandwidth max_bandwidth,
                                                          Bandwidth bandwidth_upper_bound, RoundTripCount round) {
  CongestionEventSample event;
  SendTimeState last_lost_state;
  for (const LostPacketInfo& packet : lost) {
    const SendTimeState state = OnPacketLost(packet.packet_number, packet.bytes_lost);
    if (state.is_valid) last_lost_state = state;
  }
  // Without acknowledgements the bandwidth stays 0 and the RTT infinite, meaning no sample.
  if (acked.empty()) {
    event.last_packet_send_state = last_lost_state;
    return event;
  }

  SendTimeState last_acked_state;
  for (const AckedPacketInfo& packet : acked) {
    const BandwidthSample sample = OnPacketAcknowledged(ack_time, packet.packet_number);
    if (!sample.state_at_send.is_valid) continue;
    last_acked_state = sample.state_at_send;
    if (sample.rtt != 0) event.sample_rtt = std::min(event.sample_rtt, sample.rtt);
    const Bandwidth bandwidth = std::min(sample.bandwidth, bandwidth_upper_bound);
    // The app-limited flag goes with the packet that gave the highest bandwidth; on a tie the
    // first one keeps it.
    if (bandwidth > event.sample_max_bandwidth) {
      event.sample_max_bandwidth = bandwidth;
      event.sample_is_app_limited = sample.state_at_send.is_app_limited;
    }
  }

  // The state of whichever of the event's last packets was sent later.
  if (last_lost_state.is_valid && last_acked_state.is_valid) {
    event.last_packet_send_state =
        lost.back().packet_number > acked.back().packet_number ? last_lost_state : last_acked_state;
  } else if (last_lost_state.is_valid) {
    event.last_packet_send_state = last_lost_state;
  } else {
    event.last_packet_send_state = last_acked_state;
  }
  // The larger of the two bandwidths is used, so a path that just proved faster isn't mistaken for
  // aggregation.
  event.extra_acked = OnAckEventEnd(std::max(max_bandwidth, event.sample_max_bandwidth), round);
  return event;
}

// Works on the growth of the total since the last event, so acknowledgements of unrecorded packets
// alone give 0 and don't disturb the epoch.
ByteCount BandwidthSampler::OnAckEventEnd(Bandwidth bandwidth_estimate, RoundTripCount round) {
  const ByteCount newly_acked = totals_.TotalBytesAcked() - total_bytes_acked_after_last_ack_event_;
  if (newly_acked == 0) return 0;
  total_bytes_acked_after_last_ack_event_ = totals_.TotalBytesAcked();
  return max_ack_height_tracker_.Update(bandwidth_estimate, round, totals_.LastAckedPacketAckTime(), newly_acked);
}

}  // namespace harlix::transport::congestion::bbr_v2
