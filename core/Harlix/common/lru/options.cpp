/*
 * Builds functions that each write one field of Settings. LruCache runs them in list order in its
 * constructor, so the last one for a field wins.
 */
#include "Harlix/common/lru/options.h"

#include <chrono>
#include <utility>

namespace harlix::common::lru {

std::int64_t WallClockSeconds() {
  // floor rounds toward the past even before 1970, where a cast would round toward zero.
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

Option WithAge(std::int64_t seconds) {
  return [seconds](Settings& s) { s.max_age = seconds; };
}

Option WithSize(std::int64_t count) {
  return [count](Settings& s) { s.max_size = count; };
}

Option WithUpdateAgeOnGet() {
  return [](Settings& s) { s.update_age_on_get = true; };
}

Option WithStale(bool stale) {
  return [stale](Settings& s) { s.stale_return = stale; };
}

Option WithClock(Clock now) {
  return [now = std::move(now)](Settings& s) { s.now = now; };
}

}  // namespace harlix::common::lru
