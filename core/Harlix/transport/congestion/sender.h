// The contract between a QUIC connection and the congestion sender it
// installs: the engine's units for time, bytes and packet numbers, the
// connection's RTT statistics, and the operations the connection calls.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include "Harlix/common/errors/error.h"

namespace harlix::transport::congestion {

// A point on the transport's monotonic clock in nanoseconds; 0 is "unset"
// and, as an answer of TimeUntilSend, "at once".
using MonoTime = std::int64_t;
// A signed span of nanoseconds.
using Duration = std::int64_t;
// Windows, packet sizes and bytes in flight.
using ByteCount = std::int64_t;
// Strictly increasing per connection; -1 stands for "no packet".
using PacketNumber = std::int64_t;
// Bits per second; kInfiniteBandwidth when a sender has no estimate.
using Bandwidth = std::uint64_t;
// Round trips counted by a sender.
using RoundTripCount = std::uint64_t;

inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<Bandwidth>::max();
inline constexpr PacketNumber kInvalidPacketNumber = -1;
inline constexpr Duration kInfiniteRTT = std::numeric_limits<Duration>::max();
inline constexpr Duration kMicrosecond = 1000;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;

// One packet newly acknowledged by an ACK frame.
struct AckedPacketInfo {
  PacketNumber packet_number = 0;
  ByteCount bytes_acked = 0;  // the packet's length
  MonoTime receive_time = 0;  // the transport never knows it: always 0
};

// One packet declared lost.
struct LostPacketInfo {
  PacketNumber packet_number = 0;
  ByteCount bytes_lost = 0;  // the packet's length
};

// The connection's round-trip statistics. The connection owns and updates
// them; a sender keeps a pointer and only reads. Each is 0 before the first
// sample.
struct RTTStats {
  Duration latest_rtt = 0;
  Duration min_rtt = 0;
  Duration smoothed_rtt = 0;

  Duration LatestRTT() const { return latest_rtt; }
  Duration MinRTT() const { return min_rtt; }
  Duration SmoothedRTT() const { return smoothed_rtt; }
};

// A congestion controller for one connection. The connection calls it from
// its own task, one call at a time, in this order (SenderDriver makes the
// calls so): SetRTTStatsProvider once when installed; before each packet
// CanSend, then HasPacingBudget and TimeUntilSend; after each packet
// OnPacketSent with the bytes in flight that already include it when it is
// ack-eliciting; for an ACK frame MaybeExitSlowStart after a new RTT sample,
// OnCongestionEvent per loss (or ECN signal), OnPacketAcked per newly
// acknowledged packet in ascending order, then OnCongestionEventEx of an
// extended sender with all records; SetMaxDatagramSize when the path's
// datagram size grows. A sender holds no lock.
class CongestionSender {
 public:
  CongestionSender() = default;
  // Senders hand `this` to their pacer: they stay where they were made.
  CongestionSender(const CongestionSender&) = delete;
  CongestionSender& operator=(const CongestionSender&) = delete;
  virtual ~CongestionSender() = default;

  // Whether the window allows another packet with `bytes_in_flight` out.
  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  // The current congestion window in bytes.
  virtual ByteCount GetCongestionWindow() const = 0;
  // Whether the pacer allows a full-size packet at `now`.
  virtual bool HasPacingBudget(MonoTime now) const = 0;
  // Queries the transport does not use; each sender answers from its state.
  virtual bool InRecovery() const = 0;
  virtual bool InSlowStart() const = 0;
  // After each new RTT sample.
  virtual void MaybeExitSlowStart() = 0;
  // One lost packet, or an ECN congestion signal given as the largest
  // acknowledged packet with 0 bytes lost.
  virtual void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes, ByteCount prior_in_flight) = 0;
  // One newly acknowledged packet.
  virtual void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                             MonoTime event_time) = 0;
  // A packet left; `bytes_in_flight` includes it when it is retransmittable.
  virtual void OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                            bool is_retransmittable) = 0;
  // The transport never calls it; each sender answers or ignores it.
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  // The largest datagram the path carries now. A sender that cannot take a
  // smaller size than before answers an error (a fault of the caller).
  virtual Result<void> SetMaxDatagramSize(ByteCount size) = 0;
  // The connection's RTT statistics; they outlive the sender.
  virtual void SetRTTStatsProvider(const RTTStats* stats) = 0;
  // The monotonic time at which the next packet may leave; 0 for at once.
  virtual MonoTime TimeUntilSend(ByteCount bytes_in_flight) = 0;
};

// A sender that also takes each acknowledgement or loss event whole. The
// transport calls OnCongestionEventEx after the per-packet calls of the
// event, never with both lists empty.
class CongestionSenderEx : public CongestionSender {
 public:
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                                   std::span<const AckedPacketInfo> acked, std::span<const LostPacketInfo> lost) = 0;
};

// The error of a sender asked to lower its datagram size.
Error DecreasedDatagramSizeError(ByteCount old_size, ByteCount new_size);

}  // namespace harlix::transport::congestion
