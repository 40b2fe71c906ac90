// The transport's side of the sender contract: turns what a connection
// sees (a packet to send, a packet sent, an ACK frame, the loss timer, a
// larger path MTU) into the sender's calls, in the order senders rely on.
// The QUIC endpoint's controller slot forwards to it.
#pragma once

#include <span>

#include "Harlix/transport/congestion/sender.h"

namespace harlix::transport::congestion {

// What the transport may do with the next packet.
struct SendPermission {
  bool window_allows = false;   // the window has room
  bool pacer_allows = false;    // the pacer has a full packet of budget now
  MonoTime next_send_time = 0;  // when to try again; 0 for at once
};

// One ACK frame's outcome for the sender.
struct AckFrameEvent {
  ByteCount prior_in_flight = 0;  // bytes in flight before the frame
  MonoTime ack_time = 0;
  // The largest acknowledged packet was newly acknowledged (and no path
  // probe): the RTT statistics took a sample before this event.
  bool took_rtt_sample = false;
  // An ECN congestion signal came with the frame.
  bool ecn_congestion = false;
  PacketNumber largest_acked = kInvalidPacketNumber;
  // Declared lost by this frame, path-MTU probes left out.
  std::span<const LostPacketInfo> lost;
  // Newly acknowledged, counted in flight, not declared lost; the driver
  // puts them in ascending order in place. The transport's own buffers:
  // nothing is allocated per frame.
  std::span<AckedPacketInfo> acked;
};

class SenderDriver {
 public:
  // Installs `sender` on a connection whose RTT statistics are `rtt_stats`
  // (both outlive the driver) and whose datagrams start at
  // `initial_max_datagram_size`.
  SenderDriver(CongestionSender& sender, const RTTStats& rtt_stats, ByteCount initial_max_datagram_size);

  // Before a packet.
  SendPermission CheckSend(MonoTime now, ByteCount bytes_in_flight);
  // After a packet left; `bytes_in_flight` grows by its size first when it
  // is ack-eliciting.
  void OnPacketSent(MonoTime sent_time, ByteCount& bytes_in_flight, PacketNumber number, ByteCount size,
                    bool ack_eliciting);
  // An ACK frame: the acknowledged records go in ascending packet order.
  void OnAckFrame(const AckFrameEvent& event);
  // The loss-detection timer declared `lost` at `now`.
  void OnLossTimer(MonoTime now, ByteCount prior_in_flight, std::span<const LostPacketInfo> lost);
  // Path-MTU discovery found a larger datagram size.
  Result<void> OnPathMtuGrown(ByteCount size);

  CongestionSender& sender() { return sender_; }

 private:
  CongestionSender& sender_;
  CongestionSenderEx* extended_;
  ByteCount max_datagram_size_;
};

}  // namespace harlix::transport::congestion
