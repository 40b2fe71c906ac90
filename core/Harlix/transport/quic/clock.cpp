#include "Harlix/transport/quic/clock.h"

#include "Harlix/transport/congestion/mono_clock.h"

namespace harlix::transport::quic {

std::int64_t MonotonicNanos() {
  // One reference for every connection of the process: ngtcp2's time
  // stamps and the senders' times are the same numbers.
  static const congestion::MonoClock clock;
  return clock.Now();
}

}  // namespace harlix::transport::quic
