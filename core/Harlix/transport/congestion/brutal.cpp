#include "Harlix/transport/congestion/brutal.h"

#include <algorithm>

namespace harlix::transport::congestion {
namespace {

constexpr ByteCount kInitialMaxDatagramSize = 1252;
constexpr ByteCount kInitialPacerBudget = 12520;
constexpr ByteCount kWindowWithoutRTT = 10240;
constexpr double kWindowFactor = 1.5;
// The window's floor in datagrams: the pacer's smallest burst. Below it a
// short path's window, not the rate, set the pace (a 0.6 ms path at 40
// Mbit/s gave 4500 bytes, under four datagrams, and 30 Mbit/s).
constexpr ByteCount kMinWindowPackets = 10;
constexpr double kMinAckRate = 0.8;
constexpr std::uint64_t kMinSampleCount = 50;

}  // namespace

BrutalSender::BrutalSender(std::int64_t bps)
    : bps_(bps),
      max_datagram_size_(kInitialMaxDatagramSize),
      pacer_([this] { return PacingRate(); }, kInitialMaxDatagramSize, kInitialPacerBudget) {}

std::unique_ptr<BrutalSender> NewBrutalSender(std::int64_t bps) { return std::make_unique<BrutalSender>(bps); }

std::int64_t BrutalSender::PacingRate() const {
  return static_cast<std::int64_t>(static_cast<double>(bps_) / ack_rate_);
}

ByteCount BrutalSender::GetCongestionWindow() const {
  Duration rtt = 0;
  if (rtt_stats_ != nullptr) rtt = std::max(rtt_stats_->LatestRTT(), rtt_stats_->SmoothedRTT());
  if (rtt <= 0) return kWindowWithoutRTT;
  const double seconds =
      static_cast<double>(rtt / kSecond) + static_cast<double>(rtt % kSecond) / static_cast<double>(kSecond);
  const auto window = static_cast<ByteCount>(static_cast<double>(bps_) * seconds * kWindowFactor / ack_rate_);
  return std::max(window, kMinWindowPackets * max_datagram_size_);
}

Result<void> BrutalSender::SetMaxDatagramSize(ByteCount size) {
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
  return {};
}

// Each event's counts go to the slot of its second, so the ack rate covers
// the events of the last five seconds together rather than one event alone.
void BrutalSender::OnCongestionEventEx(ByteCount, MonoTime event_time, std::span<const AckedPacketInfo> acked,
                                       std::span<const LostPacketInfo> lost) {
  const std::int64_t second = event_time / kSecond;
  PktInfo& slot = pkt_info_slots_[static_cast<std::size_t>(second % kSlots)];
  if (slot.timestamp == second) {
    slot.ack_count += acked.size();
    slot.loss_count += lost.size();
  } else {
    slot = {second, acked.size(), lost.size()};
  }
  UpdateAckRate(second);
}

void BrutalSender::UpdateAckRate(std::int64_t second) {
  std::uint64_t acks = 0, losses = 0;
  for (const PktInfo& slot : pkt_info_slots_) {
    if (slot.timestamp < second - kSlots) continue;
    acks += slot.ack_count;
    losses += slot.loss_count;
  }
  if (acks + losses < kMinSampleCount) {
    ack_rate_ = 1.0;
    return;
  }
  ack_rate_ = std::max(static_cast<double>(acks) / static_cast<double>(acks + losses), kMinAckRate);
}

}  // namespace harlix::transport::congestion
