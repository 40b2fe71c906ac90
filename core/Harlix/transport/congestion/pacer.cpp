#include "Harlix/transport/congestion/pacer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace harlix::transport::congestion {
namespace {

constexpr Duration kBurstInterval = 2 * kMillisecond;
constexpr Duration kMinPacingDelay = kMillisecond;
constexpr ByteCount kMinBurstPackets = 10;

}  // namespace

Pacer::Pacer(std::function<std::int64_t()> rate, ByteCount max_datagram_size, std::optional<ByteCount> initial_budget)
    : budget_at_last_sent_(0), max_datagram_size_(max_datagram_size), rate_(std::move(rate)) {
  budget_at_last_sent_ = initial_budget ? *initial_budget : MaxBurstSize();
}

ByteCount Pacer::MaxBurstSize() const {
  const ByteCount floor = kMinBurstPackets * max_datagram_size_;
  std::int64_t product = 0;
  // A rate so large that 2 ms of it overflows is the "no estimate" value:
  // the burst stays at its floor until the sender knows a rate.
  if (__builtin_mul_overflow(rate_(), kBurstInterval, &product)) return floor;
  return std::max(product / kSecond, floor);
}

ByteCount Pacer::Budget(MonoTime now) const {
  const ByteCount burst = MaxBurstSize();
  if (last_sent_time_ == 0) return burst;
  std::int64_t product = 0, budget = 0;
  // A long idle period at a high rate overflows: that is a full bucket.
  if (__builtin_mul_overflow(rate_(), now - last_sent_time_, &product) ||
      __builtin_add_overflow(budget_at_last_sent_, product / kSecond, &budget)) {
    return burst;
  }
  return std::min(budget, burst);
}

void Pacer::SentPacket(MonoTime sent_time, ByteCount size) {
  const ByteCount budget = Budget(sent_time);
  budget_at_last_sent_ = budget < size ? 0 : budget - size;
  last_sent_time_ = sent_time;
}

MonoTime Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  const double wait =
      std::ceil(static_cast<double>(max_datagram_size_ - budget_at_last_sent_) * 1e9 / static_cast<double>(rate_()));
  // A zero rate never refills (an infinite wait) and is asked again after
  // the minimum delay, like any wait shorter than it.
  Duration delay = kMinPacingDelay;
  if (std::isfinite(wait) && wait > static_cast<double>(kMinPacingDelay)) {
    delay = wait >= 9.2e18 ? std::numeric_limits<Duration>::max() : static_cast<Duration>(wait);
  }
  MonoTime at = 0;
  if (__builtin_add_overflow(last_sent_time_, delay, &at)) return std::numeric_limits<MonoTime>::max();
  return at;
}

}  // namespace harlix::transport::congestion
