// A running maximum over a sliding window of time (Kathleen Nichols' windowed
// min/max filter in its maximum form): it keeps the best, second-best and
// third-best samples of the window with their times, so the best can expire
// without keeping every sample.
#pragma once

#include <array>
#include <compare>

namespace harlix::transport::congestion {

// `Compare(a, b)` ranks two samples (greater is better); `Empty(best)` tells,
// from the best estimate, whether the filter holds no sample yet. Times are
// unsigned counts that never go back (round trips here).
template <class Sample, class Time, class Compare, class Empty>
class WindowedFilter {
 public:
  struct Estimate {
    Sample sample{};
    Time time{};
  };

  explicit WindowedFilter(Time window_length, Compare compare = {}, Empty empty = {})
      : window_length_(window_length), compare_(compare), empty_(empty) {}

  const Sample& GetBest() const { return estimates_[0].sample; }
  const std::array<Estimate, 3>& Estimates() const { return estimates_; }

  // Every entry becomes {sample, time}.
  void Reset(const Sample& sample, Time time) { estimates_.fill(Estimate{sample, time}); }

  // Folds in one sample taken at `time`.
  void Update(const Sample& sample, Time time) {
    if (empty_(estimates_[0]) || AtLeast(sample, estimates_[0].sample) || time - estimates_[2].time > window_length_) {
      Reset(sample, time);
      return;
    }
    if (AtLeast(sample, estimates_[1].sample)) {
      estimates_[1] = {sample, time};
      estimates_[2] = {sample, time};
    } else if (AtLeast(sample, estimates_[2].sample)) {
      estimates_[2] = {sample, time};
    }
    // The best has aged out: the runners-up move up, at most twice.
    if (time - estimates_[0].time > window_length_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = {sample, time};
      if (time - estimates_[0].time > window_length_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    // A second best equal to the best for a quarter window, or a third best
    // equal to the second for half a window, is refreshed by the new sample
    // so the entries keep spanning the window.
    if (Equal(estimates_[1].sample, estimates_[0].sample) && time - estimates_[1].time > window_length_ / 4) {
      estimates_[1] = {sample, time};
      estimates_[2] = {sample, time};
      return;
    }
    if (Equal(estimates_[2].sample, estimates_[1].sample) && time - estimates_[2].time > window_length_ / 2) {
      estimates_[2] = {sample, time};
    }
  }

 private:
  bool AtLeast(const Sample& a, const Sample& b) const { return std::is_gteq(compare_(a, b)); }
  bool Equal(const Sample& a, const Sample& b) const { return std::is_eq(compare_(a, b)); }

  Time window_length_;
  Compare compare_;
  Empty empty_;
  std::array<Estimate, 3> estimates_{};
};

// Ranks plain numbers.
struct ThreeWay {
  template <class T>
  auto operator()(const T& a, const T& b) const {
    return a <=> b;
  }
};

// Empty while the best entry's time is 0.
struct EmptyWhenTimeZero {
  template <class E>
  bool operator()(const E& best) const {
    return best.time == 0;
  }
};

// Empty while the best entry's sample is 0.
struct EmptyWhenSampleZero {
  template <class E>
  bool operator()(const E& best) const {
    return best.sample == 0;
  }
};

}  // namespace harlix::transport::congestion
