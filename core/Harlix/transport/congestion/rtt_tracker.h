// Keeps the RTT statistics the senders read from the transport's samples,
// with the minimum RTT as QUIC recovery keeps it (RFC 9002, section 5.2):
// the smallest sample, re-established when traffic volume is low. Here that
// is the first sample after the connection fell quiet (nothing in flight
// for at least a smoothed RTT) and sent again. Without it a connection that
// idled on a fast path and then moved bulk over a slower one kept the fast
// path's minimum, and hybrid slow start, which compares each round with the
// minimum, ended slow start at its first chance.
#pragma once

#include "Harlix/transport/congestion/sender.h"

namespace harlix::transport::congestion {

class RttTracker {
 public:
  explicit RttTracker(RTTStats& stats) : stats_(stats) {}

  // A packet left with `prior_in_flight` bytes already in flight.
  void OnPacketSent(MonoTime now, ByteCount prior_in_flight);
  // An ACK was processed and left `in_flight` bytes in flight.
  void OnAckProcessed(MonoTime now, ByteCount in_flight);
  // A new sample: the latest RTT and the transport's smoothed RTT.
  void OnSample(Duration latest, Duration smoothed);

 private:
  RTTStats& stats_;
  MonoTime quiet_since_ = -1;  // when the last ACK left nothing in flight; -1 while busy
  bool reestablish_ = false;   // the next sample sets the minimum afresh
};

}  // namespace harlix::transport::congestion
