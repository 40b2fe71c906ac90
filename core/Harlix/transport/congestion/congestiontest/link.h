// Test-only simulation: a sender on a fake clock, sending through one
// bottleneck link with a propagation delay, random loss and a drop-tail
// queue, driven through the sender contract the way a transport drives it
// (FakeConnection: RTT samples, ACK frames, loss detection by packet and
// time thresholds, a loss timer). The application always has data.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Harlix/transport/congestion/sender.h"

namespace harlix::transport::congestion::congestiontest {

struct LinkConfig {
  Bandwidth rate = 20'000'000;       // the bottleneck, bits per second
  Duration rtt = 50 * kMillisecond;  // propagation delay there and back
  double loss = 0.01;                // random loss on the way out
  ByteCount queue = 0;               // the bottleneck's buffer; 0: one bandwidth-delay product
  ByteCount packet_size = 1252;
  std::uint64_t seed = 1;
};

// The window just before and just after an ACK frame or loss timer that
// declared packets lost.
struct LossResponse {
  MonoTime time;
  ByteCount window_before, window_after;
};

struct SimReport {
  double delivered_bps = 0;  // acknowledged bytes over the measured span, in bits per second
  double sent_bps = 0;       // bytes put on the link over the measured span
  std::uint64_t packets_sent = 0, random_drops = 0, queue_drops = 0, declared_lost = 0;
  std::vector<LossResponse> loss_responses;
  ByteCount max_window = 0;
};

// Runs `sender` over the link for `duration`; the report measures from
// `warmup` on. `observe`, when given, is called with the time of each event.
SimReport Simulate(CongestionSender& sender, const LinkConfig& link, Duration duration, Duration warmup,
                   const std::function<void(MonoTime)>& observe = {});

}  // namespace harlix::transport::congestion::congestiontest
