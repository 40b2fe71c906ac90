/*
 * Does the bookkeeping of a sending connection and turns it into the events a congestion sender
 * reacts to. Send files each packet in a map of outstanding packets under the next number. Ack and
 * LossTimer take packets out of that map, lower the bytes in flight by the sizes of those that
 * counted, and hand the records to the driver with the in-flight total from before the change. The
 * caller decides what was acknowledged or lost; nothing here detects loss.
 */
#include "Harlix/transport/congestion/congestiontest/connection.h"

#include <algorithm>

namespace harlix::transport::congestion::congestiontest {

FakeConnection::FakeConnection(CongestionSender& sender, ByteCount max_datagram_size)
    : driver_(sender, rtt_, max_datagram_size) {}

PacketNumber FakeConnection::Send(MonoTime now, ByteCount size, bool ack_eliciting) {
  const PacketNumber number = next_packet_number_++;
  driver_.OnPacketSent(now, bytes_in_flight_, number, size, ack_eliciting);
  outstanding_[number] = Sent{now, size, ack_eliciting};
  return number;
}

MonoTime FakeConnection::SentTime(PacketNumber number) const {
  auto it = outstanding_.find(number);
  return it == outstanding_.end() ? 0 : it->second.time;
}

// The usual estimator: the first sample sets all three; later ones lower
// the minimum and move the smoothed RTT by an eighth.
void FakeConnection::TakeRttSample(Duration sample) {
  rtt_.latest_rtt = sample;
  if (rtt_.smoothed_rtt == 0) {
    rtt_.min_rtt = sample;
    rtt_.smoothed_rtt = sample;
    return;
  }
  rtt_.min_rtt = std::min(rtt_.min_rtt, sample);
  // With a smoothed RTT of 100 ms, a sample of 180 ms gives (700 + 180) / 8 = 110 ms.
  rtt_.smoothed_rtt = (7 * rtt_.smoothed_rtt + sample) / 8;
}

// Takes each number out of the map, so a repeated or unknown one yields no record. A packet sent
// as not ack-eliciting is removed without a record; the caller subtracts the bytes.
std::vector<LostPacketInfo> FakeConnection::TakeLost(const std::vector<PacketNumber>& lost) {
  std::vector<LostPacketInfo> records;
  for (PacketNumber number : lost) {
    auto it = outstanding_.find(number);
    if (it == outstanding_.end()) continue;
    if (it->second.in_flight) records.push_back({number, it->second.size});
    outstanding_.erase(it);
  }
  return records;
}

void FakeConnection::Ack(MonoTime now, const std::vector<PacketNumber>& acked, const std::vector<PacketNumber>& lost,
                         bool ecn_congestion) {
  AckFrameEvent event;
  event.prior_in_flight = bytes_in_flight_;
  event.ack_time = now;
  event.ecn_congestion = ecn_congestion;
  if (!acked.empty()) {
    event.largest_acked = *std::max_element(acked.begin(), acked.end());
    auto largest = outstanding_.find(event.largest_acked);
    // The send time lives in the map entry, so the sample has to be taken before the entries are
    // erased below.
    if (largest != outstanding_.end()) {
      TakeRttSample(now - largest->second.time);
      event.took_rtt_sample = true;
    }
  }
  // Losses go first: a number in both lists is reported as lost and finds no entry in the loop
  // below.
  const std::vector<LostPacketInfo> lost_records = TakeLost(lost);
  std::vector<AckedPacketInfo> acked_records;
  for (PacketNumber number : acked) {
    auto it = outstanding_.find(number);
    if (it == outstanding_.end()) continue;
    if (it->second.in_flight) acked_records.push_back({number, it->second.size, 0});
    outstanding_.erase(it);
  }
  for (const auto& packet : acked_records) bytes_in_flight_ -= packet.bytes_acked;
  for (const auto& packet : lost_records) bytes_in_flight_ -= packet.bytes_lost;
  event.lost = lost_records;
  event.acked = acked_records;
  driver_.OnAckFrame(event);
}

void FakeConnection::LossTimer(MonoTime now, const std::vector<PacketNumber>& lost) {
  const ByteCount prior = bytes_in_flight_;
  const std::vector<LostPacketInfo> records = TakeLost(lost);
  for (const auto& packet : records) bytes_in_flight_ -= packet.bytes_lost;
  driver_.OnLossTimer(now, prior, records);
}

}  // namespace harlix::transport::congestion::congestiontest
