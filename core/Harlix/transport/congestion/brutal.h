// The Brutal sender: sends at a fixed rate the two ends agreed on, with a
// window that carries that rate over the current round-trip time (never
// less than ten datagrams); rate and window are both scaled up by the share
// of packets being lost.
#pragma once

#include <array>
#include <memory>

#include "Harlix/transport/congestion/pacer.h"
#include "Harlix/transport/congestion/sender.h"

namespace harlix::transport::congestion {

class BrutalSender final : public CongestionSenderEx {
 public:
  // Acknowledgement and loss counts of the events of one second.
  struct PktInfo {
    std::int64_t timestamp = 0;  // the second of the transport's clock
    std::uint64_t ack_count = 0;
    std::uint64_t loss_count = 0;
  };
  static constexpr int kSlots = 5;

  // `bps`: the agreed rate in bytes per second.
  explicit BrutalSender(std::int64_t bps);

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() const override;
  bool HasPacingBudget(MonoTime now) const override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool InRecovery() const override { return false; }
  bool InSlowStart() const override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override {}
  void OnPacketSent(MonoTime sent_time, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(sent_time, bytes);
  }
  void OnRetransmissionTimeout(bool) override {}
  // Takes any size, smaller ones too.
  Result<void> SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RTTStats* stats) override { rtt_stats_ = stats; }
  MonoTime TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  void OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;

  // The share of packets that arrive over the last seconds, 0.8 to 1.
  double AckRate() const { return ack_rate_; }
  // The pacer's rate: the agreed rate raised by the loss share.
  std::int64_t PacingRate() const;
  const Pacer& pacer() const { return pacer_; }

 private:
  void UpdateAckRate(std::int64_t second);

  const RTTStats* rtt_stats_ = nullptr;
  std::int64_t bps_;
  ByteCount max_datagram_size_;
  Pacer pacer_;
  std::array<PktInfo, kSlots> pkt_info_slots_{};
  double ack_rate_ = 1.0;
};

std::unique_ptr<BrutalSender> NewBrutalSender(std::int64_t bps);

}  // namespace harlix::transport::congestion
