// The slot through which a connection's congestion control is replaced by a
// sender of the program's own: the sender contract the connection drives
// (CongestionSender) and the order it calls it in.
//
// Time is the connection clock (clock.h) in nanoseconds, 0 meaning unset;
// byte counts are signed 64-bit; packet numbers are those of the 1-RTT
// packet number space, strictly increasing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace harlix::transport::quic {

// The connection's RTT statistics, which a sender reads (never writes); all
// 0 before the first sample.
struct RTTStats {
  std::int64_t latest_rtt = 0;
  std::int64_t min_rtt = 0;
  std::int64_t smoothed_rtt = 0;
};

struct AckedPacketInfo {
  std::int64_t packet_number = 0;
  std::int64_t bytes_acked = 0;
  std::int64_t receive_time = 0;  // always 0
};

struct LostPacketInfo {
  std::int64_t packet_number = 0;
  std::int64_t bytes_lost = 0;
};

using Bandwidth = std::uint64_t;  // bits per second; all ones: infinite

class CongestionSender {
 public:
  virtual ~CongestionSender() = default;

  virtual bool CanSend(std::int64_t bytes_in_flight) = 0;
  virtual std::int64_t GetCongestionWindow() = 0;
  virtual bool HasPacingBudget(std::int64_t now) = 0;
  virtual bool InRecovery() = 0;   // never called by the connection
  virtual bool InSlowStart() = 0;  // never called by the connection
  // After each new RTT sample.
  virtual void MaybeExitSlowStart() = 0;
  // A packet declared lost, or an ECN mark (the largest acknowledged packet
  // with 0 bytes).
  virtual void OnCongestionEvent(std::int64_t packet_number, std::int64_t lost_bytes, std::int64_t prior_in_flight) = 0;
  virtual void OnPacketAcked(std::int64_t packet_number, std::int64_t acked_bytes, std::int64_t prior_in_flight,
                             std::int64_t event_time) = 0;
  // A packet left; `bytes_in_flight` includes it when it is retransmittable.
  virtual void OnPacketSent(std::int64_t sent_time, std::int64_t bytes_in_flight, std::int64_t packet_number,
                            std::int64_t bytes, bool is_retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;  // never called
  // The path now carries datagrams this large; only ever raised.
  virtual void SetMaxDatagramSize(std::int64_t size) = 0;
  // Once, when the sender is installed.
  virtual void SetRTTStatsProvider(const RTTStats* stats) = 0;
  // When the next packet may leave (absolute; 0: at once).
  virtual std::int64_t TimeUntilSend(std::int64_t bytes_in_flight) = 0;

  // Whether the sender takes the per-event call below as well.
  virtual bool HasCongestionEventEx() const { return false; }
  // One acknowledgement or loss event with all its packets; never with both
  // lists empty.
  virtual void OnCongestionEventEx(std::int64_t /*prior_in_flight*/, std::int64_t /*event_time*/,
                                   std::span<const AckedPacketInfo> /*acked*/,
                                   std::span<const LostPacketInfo> /*lost*/) {}
};

}  // namespace harlix::transport::quic
