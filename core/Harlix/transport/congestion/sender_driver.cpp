/*
 * Turns transport events into the ordered calls a congestion sender expects. Sends pass the window
 * check before the pacer, and ACK frames and loss timers report packets one by one before handing
 * the whole event to an extended sender.
 */
#include "Harlix/transport/congestion/sender_driver.h"

#include <algorithm>

namespace harlix::transport::congestion {

// The cast gives null for a sender without the whole-event call, and later code tests for that.
SenderDriver::SenderDriver(CongestionSender& sender, const RTTStats& rtt_stats, ByteCount initial_max_datagram_size)
    : sender_(sender),
      extended_(dynamic_cast<CongestionSenderEx*>(&sender)),
      max_datagram_size_(initial_max_datagram_size) {
  sender_.SetRTTStatsProvider(&rtt_stats);
}

SendPermission SenderDriver::CheckSend(MonoTime now, ByteCount bytes_in_flight) {
  SendPermission permission;
  permission.window_allows = sender_.CanSend(bytes_in_flight);
  // A closed window ends the check, so the pacer is not asked.
  if (!permission.window_allows) return permission;
  permission.pacer_allows = sender_.HasPacingBudget(now);
  permission.next_send_time = sender_.TimeUntilSend(bytes_in_flight);
  return permission;
}

void SenderDriver::OnPacketSent(MonoTime sent_time, ByteCount& bytes_in_flight, PacketNumber number, ByteCount size,
                                bool ack_eliciting) {
  // The caller's counter is raised first because the sender expects a total that includes this
  // packet: 2504 in flight plus 1252 reports 3756.
  if (ack_eliciting) bytes_in_flight += size;
  sender_.OnPacketSent(sent_time, bytes_in_flight, number, size, ack_eliciting);
}

void SenderDriver::OnAckFrame(const AckFrameEvent& event) {
  if (event.took_rtt_sample) sender_.MaybeExitSlowStart();
  if (event.ecn_congestion) sender_.OnCongestionEvent(event.largest_acked, 0, event.prior_in_flight);
  for (const LostPacketInfo& packet : event.lost) {
    sender_.OnCongestionEvent(packet.packet_number, packet.bytes_lost, event.prior_in_flight);
  }
  // Reorders the caller's records in place, so both the per-packet calls and the whole-event call
  // see ascending numbers.
  std::sort(event.acked.begin(), event.acked.end(),
            [](const AckedPacketInfo& a, const AckedPacketInfo& b) { return a.packet_number < b.packet_number; });
  for (const AckedPacketInfo& packet : event.acked) {
    sender_.OnPacketAcked(packet.packet_number, packet.bytes_acked, event.prior_in_flight, event.ack_time);
  }
  if (extended_ != nullptr && (!event.acked.empty() || !event.lost.empty())) {
    extended_->OnCongestionEventEx(event.prior_in_flight, event.ack_time, event.acked, event.lost);
  }
}

void SenderDriver::OnLossTimer(MonoTime now, ByteCount prior_in_flight, std::span<const LostPacketInfo> lost) {
  for (const LostPacketInfo& packet : lost) {
    sender_.OnCongestionEvent(packet.packet_number, packet.bytes_lost, prior_in_flight);
  }
  if (extended_ != nullptr && !lost.empty()) extended_->OnCongestionEventEx(prior_in_flight, now, {}, lost);
}

Result<void> SenderDriver::OnPathMtuGrown(ByteCount size) {
  // An equal or smaller size counts as success without reaching the sender: after 1400, a report
  // of 1300 changes nothing.
  if (size <= max_datagram_size_) return {};
  max_datagram_size_ = size;
  return sender_.SetMaxDatagramSize(size);
}

}  // namespace harlix::transport::congestion
