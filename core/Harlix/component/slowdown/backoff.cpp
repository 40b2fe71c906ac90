/*
 * Computes exponential delays; NextDuration claims its attempt number atomically, so concurrent
 * callers get different ones.
 */
#include "Harlix/component/slowdown/backoff.h"

#include <cmath>

#include "Harlix/common/utils/uuid.h"

namespace harlix::component::slowdown {

Duration Backoff::ForAttempt(double n) const {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const Duration lo = min > Duration::zero() ? min : Duration(milliseconds(100));
  Duration hi = max > Duration::zero() ? max : Duration(std::chrono::seconds(10));
  // A minimum of 20 s with the default maximum of 10 s gives a fixed 10 s.
  if (lo >= hi) return hi;
  const double f = factor > 0 ? factor : 2;
  const double lo_ns = static_cast<double>(std::chrono::duration_cast<nanoseconds>(lo).count());
  double d = lo_ns * std::pow(f, n);
  if (jitter) {
    // 53 random bits make a uniform double in [0, 1).
    const double r = static_cast<double>(common::utils::FastRand64() >> 11) / 9007199254740992.0;
    // With lo 10 ms, factor 2, n = 3 and r = 0.5, d goes from 80 ms to 45 ms.
    d = r * (d - lo_ns) + lo_ns;
  }
  // Converting a double beyond the int64_t range is undefined, so huge delays return before the
  // cast.
  if (d > 9.223372036854775e18) return hi;
  const Duration out = std::chrono::duration_cast<Duration>(nanoseconds(static_cast<std::int64_t>(d)));
  if (out < lo) return lo;
  if (out > hi) return hi;
  return out;
}

Duration Backoff::NextDuration() { return ForAttempt(static_cast<double>(attempt_.fetch_add(1))); }

}  // namespace harlix::component::slowdown
