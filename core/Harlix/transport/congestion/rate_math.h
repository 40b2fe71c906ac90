// Rate arithmetic the BBR senders share: products are formed in 128 bits
// and results held at the ends of their range instead of wrapping.
#pragma once

#include <algorithm>
#include <limits>

#include "Harlix/transport/congestion/sender.h"

namespace harlix::transport::congestion {

// The bits per second of `bytes` delivered over `delta` nanoseconds
// (bytes per second first, then times 8). `delta` is positive.
inline Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta) {
  const unsigned __int128 per_second =
      static_cast<unsigned __int128>(std::max<ByteCount>(bytes, 0)) * kSecond / static_cast<unsigned __int128>(delta);
  const unsigned __int128 bits = per_second * 8;
  return bits > kInfiniteBandwidth ? kInfiniteBandwidth : static_cast<Bandwidth>(bits);
}

// The bytes `bandwidth` delivers in `duration`.
inline ByteCount BytesInDuration(Bandwidth bandwidth, Duration duration) {
  if (duration <= 0) return 0;
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(bandwidth) * static_cast<unsigned __int128>(duration) / (8 * kSecond);
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<ByteCount>::max());
  return bytes > kMax ? std::numeric_limits<ByteCount>::max() : static_cast<ByteCount>(bytes);
}

// Truncates toward zero, held within the unsigned 64-bit range.
inline std::uint64_t TruncToUint64(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Truncates toward zero, held within the signed 64-bit range.
inline std::int64_t TruncToInt64(double value) {
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  if (value != value) return 0;
  return static_cast<std::int64_t>(value);
}

}  // namespace harlix::transport::congestion
