#include "Harlix/transport/congestion/windowed_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "Harlix/transport/congestion/bbr_v2_sampler.h"

namespace harlix::transport::congestion {
namespace {

using Filter = WindowedFilter<std::int64_t, std::uint64_t, ThreeWay, EmptyWhenTimeZero>;
using Entries = std::vector<std::pair<std::int64_t, std::uint64_t>>;

Entries EntriesOf(const Filter& filter) {
  Entries out;
  for (const auto& e : filter.Estimates()) out.emplace_back(e.sample, e.time);
  return out;
}

struct UpdateCase {
  const char* name;
  Entries samples;   // {sample, round trip}, fed in order to a 10-round filter
  Entries expected;  // best, second, third
};

TEST(WindowedFilterTest, UpdatesFollowTheWindow) {
  const UpdateCase cases[] = {
      {"first sample fills all entries", {{100, 1}}, {{100, 1}, {100, 1}, {100, 1}}},
      {"lower sample after a quarter window becomes second and third",
       {{100, 1}, {80, 4}},
       {{100, 1}, {80, 4}, {80, 4}}},
      {"lower sample within a quarter window is dropped", {{100, 1}, {80, 2}, {60, 3}}, {{100, 1}, {100, 1}, {100, 1}}},
      {"third best older than the window resets",
       {{100, 1}, {80, 2}, {60, 3}, {50, 12}},
       {{50, 12}, {50, 12}, {50, 12}}},
      {"aged-out best gives way to the runners-up",
       {{100, 1}, {80, 4}, {60, 7}, {60, 10}, {50, 12}},
       {{80, 4}, {60, 10}, {50, 12}}},
      {"a sample equal to the best resets its age", {{100, 1}, {80, 4}, {100, 6}}, {{100, 6}, {100, 6}, {100, 6}}},
      {"a larger sample replaces everything", {{100, 1}, {80, 4}, {120, 5}}, {{120, 5}, {120, 5}, {120, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Filter filter(10);
    for (const auto& [sample, time] : c.samples) filter.Update(sample, time);
    EXPECT_EQ(EntriesOf(filter), c.expected);
    EXPECT_EQ(filter.GetBest(), c.expected[0].first);
  }
}

TEST(WindowedFilterTest, StepsThroughTheWindowOneSampleAtATime) {
  Filter filter(10);
  filter.Update(100, 1);
  filter.Update(80, 4);
  filter.Update(60, 7);  // neither a quarter window past [1] nor better than [2]
  EXPECT_EQ(EntriesOf(filter), (Entries{{100, 1}, {80, 4}, {80, 4}}));
  filter.Update(60, 10);  // half a window past [2], which equals [1]
  EXPECT_EQ(EntriesOf(filter), (Entries{{100, 1}, {80, 4}, {60, 10}}));
  filter.Update(50, 12);
  EXPECT_EQ(filter.GetBest(), 80);
}

TEST(WindowedFilterTest, BestAgedOutTwiceSkipsTwoPlaces) {
  Filter filter(10);
  filter.Update(100, 1);
  filter.Update(90, 4);  // [1] = [2] = 90@4
  filter.Update(80, 9);  // only half a window since 4: dropped
  EXPECT_EQ(EntriesOf(filter), (Entries{{100, 1}, {90, 4}, {90, 4}}));
  filter.Update(80, 10);  // more than half a window since 4
  filter.Update(10, 15);  // 100@1 and 90@4 are both older than the window
  EXPECT_EQ(EntriesOf(filter), (Entries{{80, 10}, {10, 15}, {10, 15}}));
}

TEST(WindowedFilterTest, EmptinessFollowsTheInstanceRule) {
  // A sample at round trip 0 leaves a filter that is empty while its best
  // time is 0 still empty; one that is empty while its best sample is 0
  // keeps it.
  Filter by_time(10);
  by_time.Update(100, 0);
  by_time.Update(50, 1);
  EXPECT_EQ(by_time.GetBest(), 50);

  WindowedFilter<std::uint64_t, std::uint64_t, ThreeWay, EmptyWhenSampleZero> by_sample(10);
  by_sample.Update(100, 0);
  by_sample.Update(50, 1);
  EXPECT_EQ(by_sample.GetBest(), 100u);
}

TEST(WindowedFilterTest, AckAggregationTieOnExtraAckedResets) {
  bbr_v2::MaxAckHeightTracker::Filter filter(10);
  filter.Update({1000, 5000, 7, 0}, 1);
  filter.Update({800, 100, 1, 0}, 4);
  filter.Update({1000, 1, 2, 3}, 6);  // ties the best on extraAcked alone
  for (const auto& e : filter.Estimates()) {
    EXPECT_EQ(e.time, 6u);
    EXPECT_EQ(e.sample.bytes_acked, 1);
  }
}

}  // namespace
}  // namespace harlix::transport::congestion
