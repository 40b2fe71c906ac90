#include "Harlix/transport/congestion/bbr_v2_sampler.h"

#include <algorithm>

#include "Harlix/transport/congestion/rate_math.h"

namespace harlix::transport::congestion::bbr_v2 {

ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, RoundTripCount round, MonoTime ack_time, ByteCount bytes) {
  const ByteCount expected = BytesInDuration(bandwidth, ack_time - aggregation_epoch_start_time_);
  // Acknowledgements no faster than the bandwidth start a new epoch.
  if (aggregation_epoch_start_time_ == 0 ||
      aggregation_epoch_bytes_ <= TruncToInt64(static_cast<double>(expected) * ack_aggregation_bandwidth_threshold_)) {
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
  last_sent_packet_ = number;
  if (!is_retransmittable) return;
  total_bytes_sent_ += bytes;
  // Leaving an idle connection: the sending rate is measured from here.
  if (bytes_in_flight == 0) {
    last_acked_packet_ack_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  connection_state_map_.Emplace(
      number, ConnectionStateOnSentPacket{sent_time, bytes, total_bytes_sent_at_last_acked_packet_,
                                          last_acked_packet_sent_time_, last_acked_packet_ack_time_,
                                          SendTimeState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_,
                                                        total_bytes_lost_, bytes_in_flight + bytes}});
}

void BandwidthSampler::OnAppLimited() {
  is_app_limited_ = true;
  end_of_app_limited_phase_ = last_sent_packet_;
}

SendTimeState BandwidthSampler::OnPacketLost(PacketNumber number, ByteCount bytes) {
  total_bytes_lost_ += bytes;
  const ConnectionStateOnSentPacket* sent = connection_state_map_.GetEntry(number);
  if (sent == nullptr) return {};
  SendTimeState state = sent->send_time_state;
  state.is_valid = true;
  return state;
}

BandwidthSample BandwidthSampler::OnPacketAcknowledged(MonoTime ack_time, PacketNumber number) {
  last_acked_packet_ = number;
  const ConnectionStateOnSentPacket* found = connection_state_map_.GetEntry(number);
  if (found == nullptr) return {};
  const ConnectionStateOnSentPacket sent = *found;

  total_bytes_acked_ += sent.size;
  total_bytes_sent_at_last_acked_packet_ = sent.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = sent.sent_time;
  last_acked_packet_ack_time_ = ack_time;
  if (is_app_limited_ && (end_of_app_limited_phase_ == kInvalidPacketNumber || number > end_of_app_limited_phase_)) {
    is_app_limited_ = false;
  }
  // Nothing had been acknowledged when the packet left: no interval to measure.
  if (sent.last_acked_packet_sent_time == 0) return {};

  Bandwidth send_rate = kInfiniteBandwidth;
  if (sent.sent_time > sent.last_acked_packet_sent_time) {
    send_rate = BandwidthFromDelta(sent.send_time_state.total_bytes_sent - sent.total_bytes_sent_at_last_acked_packet,
                                   sent.sent_time - sent.last_acked_packet_sent_time);
  }
  if (ack_time <= sent.last_acked_packet_ack_time) return {};
  const Bandwidth ack_rate = BandwidthFromDelta(total_bytes_acked_ - sent.send_time_state.total_bytes_acked,
                                                ack_time - sent.last_acked_packet_ack_time);
  BandwidthSample sample{std::min(send_rate, ack_rate), ack_time - sent.sent_time, send_rate, sent.send_time_state};
  sample.state_at_send.is_valid = true;
  return sample;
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
  event.extra_acked = OnAckEventEnd(std::max(max_bandwidth, event.sample_max_bandwidth), round);
  return event;
}

ByteCount BandwidthSampler::OnAckEventEnd(Bandwidth bandwidth_estimate, RoundTripCount round) {
  const ByteCount newly_acked = total_bytes_acked_ - total_bytes_acked_after_last_ack_event_;
  if (newly_acked == 0) return 0;
  total_bytes_acked_after_last_ack_event_ = total_bytes_acked_;
  return max_ack_height_tracker_.Update(bandwidth_estimate, round, last_acked_packet_ack_time_, newly_acked);
}

}  // namespace harlix::transport::congestion::bbr_v2
