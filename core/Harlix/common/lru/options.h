// Settings of an LRU cache and the option functions that change them while
// the cache is made.
#pragma once

#include <cstdint>
#include <functional>

namespace harlix::common::lru {

// Whole seconds since the Unix epoch (UTC).
using Clock = std::function<std::int64_t()>;

// The wall clock truncated to whole seconds.
std::int64_t WallClockSeconds();

struct Settings {
  std::int64_t max_age = 0;   // seconds; 0 or less: no age limit
  std::int64_t max_size = 0;  // entries; 0 or less: unbounded
  bool update_age_on_get = false;
  bool stale_return = false;  // expired entries stay visible until evicted by size
  Clock now = WallClockSeconds;
};

using Option = std::function<void(Settings&)>;

Option WithAge(std::int64_t seconds);
Option WithSize(std::int64_t count);
Option WithUpdateAgeOnGet();
Option WithStale(bool stale);
// Replaces the clock the cache reads "now" from (tests use a fake one).
Option WithClock(Clock now);

}  // namespace harlix::common::lru
