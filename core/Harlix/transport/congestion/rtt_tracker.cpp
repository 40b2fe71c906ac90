#include "Harlix/transport/congestion/rtt_tracker.h"

#include <algorithm>

namespace harlix::transport::congestion {

void RttTracker::OnPacketSent(MonoTime now) {
  const Duration quiet = now - last_sent_;
  if (last_sent_ >= 0 && stats_.smoothed_rtt > 0 && quiet >= stats_.smoothed_rtt && resumed_at_ < 0) {
    resumed_at_ = now;
  }
  last_sent_ = now;
}

void RttTracker::OnSample(MonoTime now, Duration latest, Duration smoothed, Duration transport_min) {
  stats_.latest_rtt = latest;
  stats_.smoothed_rtt = smoothed;
  // The sample's packet left at now - latest: one sent after the quiet
  // spell crossed an empty path.
  const bool after_quiet = resumed_at_ >= 0 && now - latest >= resumed_at_;
  const bool transport_reset = transport_min > transport_min_ && transport_min_ > 0;
  transport_min_ = transport_min;
  if (stats_.min_rtt == 0 || after_quiet || transport_reset) {
    stats_.min_rtt = latest;
  } else {
    stats_.min_rtt = std::min(stats_.min_rtt, latest);
  }
  if (after_quiet) resumed_at_ = -1;
}

}  // namespace harlix::transport::congestion
