// The table behind Debouncer and Throttler: at most one pending one-shot timer
// per tag. Tags are the members of an enumeration, stored by their number.
#pragma once

#include "app/common/timer_source.h"

#include <QHash>

#include <type_traits>

namespace norvane {

class KeyedTimers {
 public:
  explicit KeyedTimers(TimerSource& source) : source_(source) {}
  ~KeyedTimers();
  KeyedTimers(const KeyedTimers&) = delete;
  KeyedTimers& operator=(const KeyedTimers&) = delete;

  // When a fired timer frees its tag: before its function runs (the function
  // may start the tag again) or after it (calls the function makes are seen
  // as still inside the window).
  enum class Release { BeforeRun, AfterRun };

  bool contains(int tag) const { return timers_.contains(tag); }
  // Starts the tag's timer; any pending one of that tag is stopped first.
  // `onFire` may be empty: the timer then only frees the tag.
  void start(int tag, std::chrono::milliseconds duration, std::function<void()> onFire, Release release);
  // Stops the tag's pending timer and forgets the tag.
  void cancel(int tag);

  template <class Tag>
    requires std::is_enum_v<Tag>
  static int key(Tag tag) {
    return static_cast<int>(tag);
  }

 private:
  void releaseIfCurrent(int tag, TimerSource::Id id);

  TimerSource& source_;
  QHash<int, TimerSource::Id> timers_;
};

// What Debouncer and Throttler share: their own tag table on a timer source,
// and dropping or looking up a tag's pending timer.
class TaggedCalls {
 public:
  static constexpr std::chrono::milliseconds kDefaultDuration{600};

  explicit TaggedCalls(TimerSource& timers) : timers_(timers) {}

  // Drops the tag's pending timer; what it would have run does not run.
  template <class Tag>
  void cancel(Tag tag) {
    timers_.cancel(KeyedTimers::key(tag));
  }

  template <class Tag>
  bool isPending(Tag tag) const {
    return timers_.contains(KeyedTimers::key(tag));
  }

 protected:
  KeyedTimers timers_;
};

}  // namespace norvane
