// The table behind Debouncer and Throttler: at most one pending one-shot timer
// per FunctionTag.
#pragma once

#include <unordered_map>

#include "app/common/timer_source.h"
#include "app/enum/enums.h"

namespace norvane {

class KeyedTimers {
 public:
  // When a fired timer frees its tag: before its function runs (the function
  // may start the tag again) or after it (calls the function makes are seen
  // as still inside the window).
  enum class Release { BeforeRun, AfterRun };

  explicit KeyedTimers(TimerSource& source) : source_(source) {}
  ~KeyedTimers();
  KeyedTimers(const KeyedTimers&) = delete;
  KeyedTimers& operator=(const KeyedTimers&) = delete;

  bool contains(FunctionTag tag) const { return timers_.contains(tag); }
  // Starts the tag's timer; any pending one of that tag is stopped first.
  // `onFire` may be empty: the timer then only frees the tag.
  void start(FunctionTag tag, std::chrono::milliseconds duration, std::function<void()> onFire, Release release);
  // Stops the tag's pending timer and forgets the tag.
  void cancel(FunctionTag tag);

 private:
  void releaseIfCurrent(FunctionTag tag, TimerSource::Id id);

  TimerSource& source_;
  std::unordered_map<FunctionTag, TimerSource::Id> timers_;
};

// What Debouncer and Throttler share: their own tag table on a timer source,
// and dropping or looking up a tag's pending timer.
class TaggedCalls {
 public:
  static constexpr std::chrono::milliseconds kDefaultDuration{600};

  explicit TaggedCalls(TimerSource& timers) : timers_(timers) {}

  // Drops the tag's pending timer; what it would have run does not run.
  void cancel(FunctionTag tag) { timers_.cancel(tag); }
  bool isPending(FunctionTag tag) const { return timers_.contains(tag); }

 protected:
  KeyedTimers timers_;
};

}  // namespace norvane
