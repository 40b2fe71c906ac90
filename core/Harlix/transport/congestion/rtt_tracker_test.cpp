#include "Harlix/transport/congestion/rtt_tracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace harlix::transport::congestion {
namespace {

constexpr Duration kMs = 1'000'000;

// One step of a connection's life as the tracker sees it: a packet sent at
// `at`, or a sample taken at `at` of `rtt` (the transport's own minimum
// `transport_min`, 0 for the smallest sample so far).
struct Step {
  bool sample;
  MonoTime at;
  Duration rtt = 0, transport_min = 0;
};

TEST(RttTrackerTest, TheMinimumIsReestablishedAfterAQuietSpell) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Duration want_min;
  };
  const Case cases[] = {
      {"samples of a busy sender keep the smallest",
       {{false, 0},
        {false, 600'000},
        {true, 1 * kMs, 1 * kMs},
        {false, 1'200'000},
        {false, 1'800'000},
        {true, 52 * kMs, 50 * kMs}},
       1 * kMs},
      {"quiet for longer than a smoothed RTT: the first packet after it sets the minimum",
       {{false, 0},
        {true, 1 * kMs, 1 * kMs},
        {false, 500 * kMs},
        {false, 501 * kMs},
        {true, 560 * kMs, 60 * kMs},
        {true, 561 * kMs, 60 * kMs}},
       60 * kMs},
      {"a sample of a packet sent before the quiet spell ended changes nothing",
       {{false, 0}, {false, 500'000}, {true, 1 * kMs, 1 * kMs}, {false, 500 * kMs}, {true, 501 * kMs, 499 * kMs}},
       1 * kMs},
      {"a gap shorter than the smoothed RTT is no quiet spell",
       {{false, 0}, {false, 35 * kMs}, {true, 40 * kMs, 40 * kMs}, {false, 60 * kMs}, {true, 200 * kMs, 150 * kMs}},
       40 * kMs},
      {"the transport set its minimum afresh (persistent congestion): the latest sample is the minimum",
       {{false, 0}, {true, 1 * kMs, 1 * kMs, 1 * kMs}, {false, 1'500'000}, {true, 90 * kMs, 80 * kMs, 80 * kMs}},
       80 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTTStats stats;
    RttTracker t(stats);
    Duration smallest = 0;
    for (const Step& s : c.steps) {
      if (!s.sample) {
        t.OnPacketSent(s.at);
        continue;
      }
      smallest = smallest == 0 ? s.rtt : std::min(smallest, s.rtt);
      // The smoothed RTT of the first sample is enough here.
      t.OnSample(s.at, s.rtt, stats.smoothed_rtt ? stats.smoothed_rtt : s.rtt,
                 s.transport_min ? s.transport_min : smallest);
    }
    EXPECT_EQ(stats.min_rtt, c.want_min);
  }
}

}  // namespace
}  // namespace harlix::transport::congestion
