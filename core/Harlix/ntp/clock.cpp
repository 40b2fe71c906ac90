/*
 * Adds the offset published in the engine settings to the system clock's reading, so callers get
 * corrected time without the system clock being set.
 */
#include "Harlix/ntp/clock.h"

#include "Harlix/component/settings/published.h"

namespace harlix::ntp {

std::chrono::system_clock::time_point Now() {
  auto now = std::chrono::system_clock::now();
  const auto off = GetOffset();
  if (off.count() != 0) now += std::chrono::duration_cast<std::chrono::system_clock::duration>(off);
  return now;
}

std::chrono::nanoseconds GetOffset() { return component::settings::Published()->ClockOffset; }

}  // namespace harlix::ntp
