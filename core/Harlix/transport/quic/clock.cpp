#include "Harlix/transport/quic/clock.h"

#include <chrono>

namespace harlix::transport::quic {

std::int64_t MonotonicNanos() {
  using std::chrono::steady_clock;
  static const steady_clock::time_point reference = steady_clock::now() - std::chrono::hours(1);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - reference).count();
}

}  // namespace harlix::transport::quic
