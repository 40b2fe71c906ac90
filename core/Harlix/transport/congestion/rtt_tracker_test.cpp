#include "Harlix/transport/congestion/rtt_tracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace harlix::transport::congestion {
namespace {

constexpr Duration kMs = 1'000'000;

// One step of a connection's life as the tracker sees it.
struct Step {
  enum Kind { kSend, kAck, kSample } kind;
  MonoTime at;
  std::int64_t value;  // bytes in flight (before a send, after an ACK) or the latest RTT
};

TEST(RttTrackerTest, TheMinimumIsReestablishedOnlyAfterAQuietSpell) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Duration want_min;
  };
  const Case cases[] = {
      {"samples on a busy path keep the smallest",
       {{Step::kSend, 0, 0},
        {Step::kSample, 1 * kMs, 1 * kMs},
        {Step::kSend, 2 * kMs, 1000},
        {Step::kSample, 60 * kMs, 50 * kMs}},
       1 * kMs},
      {"quiet for longer than a smoothed RTT, then sent again: the next sample sets it",
       {{Step::kSend, 0, 0},
        {Step::kSample, 1 * kMs, 1 * kMs},
        {Step::kAck, 1 * kMs, 0},
        {Step::kSend, 500 * kMs, 0},
        {Step::kSample, 560 * kMs, 60 * kMs},
        {Step::kSample, 561 * kMs, 50 * kMs}},
       50 * kMs},
      {"a gap shorter than the smoothed RTT is no quiet spell",
       {{Step::kSend, 0, 0},
        {Step::kSample, 40 * kMs, 40 * kMs},
        {Step::kAck, 40 * kMs, 0},
        {Step::kSend, 50 * kMs, 0},
        {Step::kSample, 200 * kMs, 150 * kMs}},
       40 * kMs},
      {"an ACK that leaves packets in flight is no quiet spell",
       {{Step::kSend, 0, 0},
        {Step::kSample, 1 * kMs, 1 * kMs},
        {Step::kAck, 1 * kMs, 1200},
        {Step::kSend, 500 * kMs, 0},
        {Step::kSample, 560 * kMs, 60 * kMs}},
       1 * kMs},
      {"the quiet spell ends with a send into a busy path: nothing re-established",
       {{Step::kSend, 0, 0},
        {Step::kSample, 1 * kMs, 1 * kMs},
        {Step::kAck, 1 * kMs, 0},
        {Step::kSend, 500 * kMs, 1200},
        {Step::kSample, 560 * kMs, 60 * kMs}},
       1 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTTStats stats;
    RttTracker t(stats);
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kSend:
          t.OnPacketSent(s.at, s.value);
          break;
        case Step::kAck:
          t.OnAckProcessed(s.at, s.value);
          break;
        case Step::kSample:
          // The transport's smoothed RTT follows the samples; the first one's
          // is enough here.
          t.OnSample(s.value, stats.smoothed_rtt ? stats.smoothed_rtt : s.value);
          break;
      }
    }
    EXPECT_EQ(stats.min_rtt, c.want_min);
  }
}

}  // namespace
}  // namespace harlix::transport::congestion
