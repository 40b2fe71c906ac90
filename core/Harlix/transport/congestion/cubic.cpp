#include "Harlix/transport/congestion/cubic.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace harlix::transport::congestion {
namespace {

// The datagram size of the window function, whatever the path carries.
constexpr ByteCount kCubicDatagramSize = 1280;
constexpr int kCubeScale = 40;                            // 2^40 ~ 1024^4: time in 1/1024 s, cubed
constexpr std::int64_t kCubeCongestionWindowScale = 410;  // C = 410/1024 datagrams per second cubed
// 2^40 / 410 / 1280: turns a window distance in bytes into (1/1024 s)^3.
constexpr std::int64_t kCubeFactor = (std::int64_t{1} << kCubeScale) / kCubeCongestionWindowScale / kCubicDatagramSize;
constexpr float kRenoBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;
// Beyond this distance from the origin (about 11 days) the cube exceeds any
// window; the distance is held there so the product cannot overflow.
constexpr std::int64_t kMaxCubeOffset = std::int64_t{1} << 30;

}  // namespace

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount window) {
  const float n = static_cast<float>(num_connections_);
  const float beta_last_max = (n - 1 + kBetaLastMax) / n;
  const float beta = (n - 1 + kRenoBeta) / n;
  // A loss below the last maximum means the available bandwidth shrank:
  // the next origin point sits lower still.
  if (window + kCubicDatagramSize < last_max_congestion_window_) {
    last_max_congestion_window_ = static_cast<ByteCount>(beta_last_max * static_cast<float>(window));
  } else {
    last_max_congestion_window_ = window;
  }
  epoch_ = 0;
  return static_cast<ByteCount>(static_cast<float>(window) * beta);
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount acked_bytes, ByteCount window, Duration min_rtt,
                                          MonoTime event_time) {
  acked_bytes_count_ += acked_bytes;
  if (epoch_ == 0) {
    epoch_ = event_time;
    acked_bytes_count_ = acked_bytes;
    estimated_tcp_congestion_window_ = window;
    if (last_max_congestion_window_ <= window) {
      time_to_origin_point_ = 0;
      origin_point_congestion_window_ = window;
    } else {
      time_to_origin_point_ = static_cast<std::uint32_t>(
          std::cbrt(static_cast<double>(kCubeFactor * (last_max_congestion_window_ - window))));
      origin_point_congestion_window_ = last_max_congestion_window_;
    }
  }
  const std::int64_t elapsed = ((event_time + min_rtt - epoch_) / 1000 * 1024) / 1000000;
  const std::int64_t offset =
      std::min(std::abs(static_cast<std::int64_t>(time_to_origin_point_) - elapsed), kMaxCubeOffset);
  const __int128 delta_wide =
      (static_cast<__int128>(kCubeCongestionWindowScale * kCubicDatagramSize) * offset * offset * offset) >> kCubeScale;
  const ByteCount delta =
      static_cast<ByteCount>(std::min<__int128>(delta_wide, std::numeric_limits<ByteCount>::max() / 2));
  ByteCount target = elapsed > static_cast<std::int64_t>(time_to_origin_point_)
                         ? origin_point_congestion_window_ + delta
                         : origin_point_congestion_window_ - delta;

  const float n = static_cast<float>(num_connections_);
  const float beta = (n - 1 + kRenoBeta) / n;
  const float alpha = 3 * n * n * (1 - beta) / (1 + beta);
  const ByteCount acked_before = acked_bytes_count_;
  estimated_tcp_congestion_window_ +=
      static_cast<ByteCount>(static_cast<float>(acked_bytes_count_) * alpha * static_cast<float>(kCubicDatagramSize) /
                             static_cast<float>(estimated_tcp_congestion_window_));
  acked_bytes_count_ = 0;

  // Growth is at most half the acknowledged bytes per acknowledgement.
  target = std::min(target, window + acked_before / 2);
  last_target_congestion_window_ = target;
  return std::max(target, estimated_tcp_congestion_window_);
}

}  // namespace harlix::transport::congestion
