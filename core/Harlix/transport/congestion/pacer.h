// A token-bucket pacer: a byte budget that refills at the owning sender's
// current rate, is capped at a burst limit, and is spent by each packet.
#pragma once

#include <functional>
#include <optional>

#include "Harlix/transport/congestion/sender.h"

namespace harlix::transport::congestion {

class Pacer {
 public:
  // `rate` answers the pacing rate in bytes per second; it is asked afresh
  // at every use, so the pacer follows the sender's latest state. Without
  // `initial_budget` the pacer starts with its burst limit at that moment.
  Pacer(std::function<std::int64_t()> rate, ByteCount max_datagram_size,
        std::optional<ByteCount> initial_budget = std::nullopt);

  // The bytes that may be sent at `now`.
  ByteCount Budget(MonoTime now) const;
  // The burst limit: 2 ms at the current rate, at least 10 datagrams.
  ByteCount MaxBurstSize() const;
  // Spends the budget for a packet of `size` bytes sent at `sent_time`.
  void SentPacket(MonoTime sent_time, ByteCount size);
  // When a full packet may leave: 0 for at once, else at least 1 ms after
  // the last packet.
  MonoTime TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }

 private:
  ByteCount budget_at_last_sent_;
  ByteCount max_datagram_size_;
  MonoTime last_sent_time_ = 0;
  std::function<std::int64_t()> rate_;
};

}  // namespace harlix::transport::congestion
