// Keeps the RTT statistics the senders read from the transport's samples,
// with the minimum RTT as QUIC recovery keeps it (RFC 9002, section 5.2):
// the smallest sample, set afresh when the transport sets its own afresh
// (after persistent congestion), and re-established when traffic volume is
// low. Here that is the first sample of a packet sent after the sender was
// quiet for at least a smoothed RTT. Without it a connection that idled on a
// fast path and then moved bulk over a slower one kept the fast path's
// minimum, and hybrid slow start, which compares each round with the
// minimum, ended slow start at its first chance.
#pragma once

#include "Harlix/transport/congestion/sender.h"

namespace harlix::transport::congestion {

class RttTracker {
 public:
  explicit RttTracker(RTTStats& stats) : stats_(stats) {}

  // A packet counted in flight left at `now`.
  void OnPacketSent(MonoTime now);
  // A new sample at `now`: the latest RTT, the transport's smoothed RTT and
  // its own minimum.
  void OnSample(MonoTime now, Duration latest, Duration smoothed, Duration transport_min);

 private:
  RTTStats& stats_;
  Duration transport_min_ = 0;
  MonoTime last_sent_ = -1;
  // When the first packet after a quiet spell left; -1 when none waits for
  // its sample.
  MonoTime resumed_at_ = -1;
};

}  // namespace harlix::transport::congestion
