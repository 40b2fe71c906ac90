// The CUBIC window function (RFC 8312) in integer form, with its
// Reno-friendly estimate; the loss-based sender uses it after slow start.
#pragma once

#include "Harlix/transport/congestion/sender.h"

namespace harlix::transport::congestion {

class Cubic {
 public:
  // The window after a loss at window `window`.
  ByteCount CongestionWindowAfterPacketLoss(ByteCount window);
  // The window after `acked_bytes` were acknowledged at `event_time`, with
  // the current window and the connection's minimum RTT.
  ByteCount CongestionWindowAfterAck(ByteCount acked_bytes, ByteCount window, Duration min_rtt, MonoTime event_time);
  // An application-limited acknowledgement ends the epoch.
  void OnApplicationLimited() { epoch_ = 0; }

  MonoTime Epoch() const { return epoch_; }
  ByteCount LastMaxCongestionWindow() const { return last_max_congestion_window_; }

 private:
  std::int64_t num_connections_ = 1;
  MonoTime epoch_ = 0;
  ByteCount last_max_congestion_window_ = 0;
  ByteCount acked_bytes_count_ = 0;
  ByteCount estimated_tcp_congestion_window_ = 0;
  ByteCount origin_point_congestion_window_ = 0;
  std::uint32_t time_to_origin_point_ = 0;  // in 1/1024 s
  ByteCount last_target_congestion_window_ = 0;
};

}  // namespace harlix::transport::congestion
