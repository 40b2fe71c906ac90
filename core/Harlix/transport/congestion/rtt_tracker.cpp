#include "Harlix/transport/congestion/rtt_tracker.h"

#include <algorithm>

namespace harlix::transport::congestion {

void RttTracker::OnPacketSent(MonoTime now, ByteCount prior_in_flight) {
  if (prior_in_flight > 0) {
    quiet_since_ = -1;
    return;
  }
  // Every earlier packet is acknowledged or lost, so the next sample comes
  // from this packet or a later one, sent into an empty path.
  if (quiet_since_ >= 0 && stats_.smoothed_rtt > 0 && now - quiet_since_ >= stats_.smoothed_rtt) reestablish_ = true;
  quiet_since_ = -1;
}

void RttTracker::OnAckProcessed(MonoTime now, ByteCount in_flight) {
  if (in_flight == 0) {
    if (quiet_since_ < 0) quiet_since_ = now;
  } else {
    quiet_since_ = -1;
  }
}

void RttTracker::OnSample(Duration latest, Duration smoothed) {
  stats_.latest_rtt = latest;
  stats_.smoothed_rtt = smoothed;
  if (stats_.min_rtt == 0 || reestablish_) {
    stats_.min_rtt = latest;
  } else {
    stats_.min_rtt = std::min(stats_.min_rtt, latest);
  }
  reestablish_ = false;
}

}  // namespace harlix::transport::congestion
