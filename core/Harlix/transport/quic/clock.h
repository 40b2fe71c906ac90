// The QUIC connections' monotonic clock: nanoseconds from a reference point
// one hour before the process started, so no valid time stamp is 0 (0 means
// unset to the congestion senders).
#pragma once

#include <cstdint>

namespace harlix::transport::quic {

std::int64_t MonotonicNanos();
// The same as ngtcp2's time stamp.
inline std::uint64_t NowTs() { return static_cast<std::uint64_t>(MonotonicNanos()); }

}  // namespace harlix::transport::quic
