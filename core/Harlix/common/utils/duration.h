// Range checks of durations read from documents and requests as counts of a
// unit: a count outside 0..max is refused with an error naming its key,
// instead of a value that overflows once turned into a clock duration.
#pragma once

#include <cstdint>
#include <string_view>

#include "Harlix/common/errors/error.h"

namespace harlix::common::utils {

// A year in each unit: beyond any interval or time-out the engine runs, and
// far below what a duration in nanoseconds holds.
inline constexpr std::int64_t kYearInHours = 366 * 24;
inline constexpr std::int64_t kYearInMinutes = kYearInHours * 60;
inline constexpr std::int64_t kYearInSeconds = kYearInMinutes * 60;
inline constexpr std::int64_t kYearInMilliseconds = kYearInSeconds * 1000;

// "<key>: <count> <unit> is out of range (0 to <max>)" when `count` is
// negative or above `max`; nothing otherwise.
Error CheckDuration(std::string_view key, std::int64_t count, std::int64_t max, std::string_view unit);

}  // namespace harlix::common::utils
