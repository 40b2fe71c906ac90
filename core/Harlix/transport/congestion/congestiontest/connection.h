// Test-only: the sending side of a connection reduced to what its sender
// sees (packet numbers, bytes in flight, RTT statistics), driving the
// sender through SenderDriver on a clock the test moves.
#pragma once

#include <map>
#include <vector>

#include "Harlix/transport/congestion/sender.h"
#include "Harlix/transport/congestion/sender_driver.h"

namespace harlix::transport::congestion::congestiontest {

class FakeConnection {
 public:
  explicit FakeConnection(CongestionSender& sender, ByteCount max_datagram_size = 1252);

  // Asks the sender whether a packet may go at `now`.
  SendPermission CheckSend(MonoTime now) { return driver_.CheckSend(now, bytes_in_flight_); }
  // Sends the next packet at `now`; answers its number.
  PacketNumber Send(MonoTime now, ByteCount size, bool ack_eliciting = true);
  // An ACK frame at `now` that acknowledges `acked` and makes the transport
  // declare `lost`. A newly acknowledged largest packet gives an RTT sample.
  void Ack(MonoTime now, const std::vector<PacketNumber>& acked, const std::vector<PacketNumber>& lost = {},
           bool ecn_congestion = false);
  // The loss timer declares `lost` at `now`.
  void LossTimer(MonoTime now, const std::vector<PacketNumber>& lost);

  ByteCount BytesInFlight() const { return bytes_in_flight_; }
  PacketNumber NextPacketNumber() const { return next_packet_number_; }
  // The send time of an outstanding packet (0 when it is not outstanding).
  MonoTime SentTime(PacketNumber number) const;
  RTTStats& rtt() { return rtt_; }
  const RTTStats& rtt() const { return rtt_; }
  SenderDriver& driver() { return driver_; }

 private:
  struct Sent {
    MonoTime time;
    ByteCount size;
    bool in_flight;
  };

  void TakeRttSample(Duration sample);
  std::vector<LostPacketInfo> TakeLost(const std::vector<PacketNumber>& lost);

  RTTStats rtt_;
  SenderDriver driver_;
  std::map<PacketNumber, Sent> outstanding_;
  ByteCount bytes_in_flight_ = 0;
  PacketNumber next_packet_number_ = 0;
};

}  // namespace harlix::transport::congestion::congestiontest
