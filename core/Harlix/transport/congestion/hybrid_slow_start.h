// Hybrid slow start: ends slow start once the round trips of the current
// round grow clearly above the connection's minimum RTT.
#pragma once

#include "Harlix/transport/congestion/sender.h"

namespace harlix::transport::congestion {

class HybridSlowStart {
 public:
  // The last retransmittable packet number sent.
  void OnPacketSent(PacketNumber number) { last_sent_packet_number_ = number; }
  // After an acknowledgement in slow start: a packet beyond the round's end
  // closes the round, so the next RTT sample starts a new one.
  void OnPacketAcked(PacketNumber acked) {
    if (end_packet_number_ < acked) started_ = false;
  }
  // Whether slow start should end, given the latest and minimum RTT and the
  // window in whole packets.
  bool ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, ByteCount window_packets);

  bool Started() const { return started_; }
  bool Found() const { return hystart_found_; }

 private:
  void StartReceiveRound();

  PacketNumber end_packet_number_ = 0;
  PacketNumber last_sent_packet_number_ = 0;
  bool started_ = false;
  Duration current_min_rtt_ = 0;
  std::uint32_t rtt_sample_count_ = 0;
  bool hystart_found_ = false;
};

}  // namespace harlix::transport::congestion
