/*
 * Decides when slow start has lasted long enough by taking the smallest of a round's first eight
 * RTT samples and comparing it with the connection's minimum. Nothing clears the found flag, so
 * one verdict holds for good.
 */
#include "Harlix/transport/congestion/hybrid_slow_start.h"

#include <algorithm>

namespace harlix::transport::congestion {
namespace {

constexpr std::uint32_t kSamplesPerRound = 8;
constexpr ByteCount kLowWindowPackets = 16;
constexpr std::int64_t kMinDelayThresholdMicros = 4000;
constexpr std::int64_t kMaxDelayThresholdMicros = 16000;
constexpr std::int64_t kDelayFactorShift = 3;  // an eighth of the minimum RTT

}  // namespace

void HybridSlowStart::StartReceiveRound() {
  end_packet_number_ = last_sent_packet_number_;
  current_min_rtt_ = 0;
  rtt_sample_count_ = 0;
  started_ = true;
}

bool HybridSlowStart::ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, ByteCount window_packets) {
  if (!started_) StartReceiveRound();
  if (hystart_found_) return true;
  ++rtt_sample_count_;
  if (rtt_sample_count_ <= kSamplesPerRound && (current_min_rtt_ == 0 || current_min_rtt_ > latest_rtt)) {
    current_min_rtt_ = latest_rtt;
  }
  if (rtt_sample_count_ == kSamplesPerRound) {
    const std::int64_t threshold_micros =
        std::clamp((min_rtt / kMicrosecond) >> kDelayFactorShift, kMinDelayThresholdMicros, kMaxDelayThresholdMicros);
    // For a 40 ms minimum the limit is 45 ms. Using the smallest sample means a single slow packet
    // cannot trigger it.
    if (current_min_rtt_ > min_rtt + threshold_micros * kMicrosecond) hystart_found_ = true;
  }
  return window_packets >= kLowWindowPackets && hystart_found_;
}

}  // namespace harlix::transport::congestion
