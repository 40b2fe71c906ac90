/*
 * Moves one congestion window in answer to sent, acknowledged and lost packets. A send charges the
 * pacer and records its packet number; an acknowledgement grows the window unless recovery is on;
 * a loss cuts it and marks the last packet sent so far. That mark decides both which later losses
 * are ignored and when recovery ends. Slow start is no stored mode but a window below the
 * threshold, so setting the threshold to the window ends it.
 */
#include "Harlix/transport/congestion/cubic_sender.h"

#include <algorithm>

namespace harlix::transport::congestion {
namespace {

constexpr ByteCount kInitialPacerDatagramSize = 1252;
constexpr ByteCount kMaxWindowPackets = 20000;
constexpr ByteCount kMinWindowPackets = 2;
constexpr ByteCount kInitialSlowStartThreshold = (ByteCount{1} << 62) - 1;
constexpr double kRenoBeta = 0.7;
// A window within this many datagrams of the bytes in flight counts as used.
constexpr ByteCount kMaxBurstPackets = 3;

}  // namespace

// Bits become bytes before the multiplication to keep it small, and the division by 4 comes last
// to keep precision: 3,205,120 bits/s gives 400,640, then 2,003,200, then 500,800 bytes/s.
std::int64_t PacingRateOf(Bandwidth estimate) { return static_cast<std::int64_t>(((estimate >> 3) * 5) >> 2); }

// The pacer's starting budget is its burst limit with no estimate yet.
CubicSender::CubicSender(bool reno, ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                         ByteCount initial_max_congestion_window)
    : pacer_([this] { return PacingRateOf(BandwidthEstimate()); }, kInitialPacerDatagramSize),
      reno_(reno),
      congestion_window_(initial_congestion_window),
      slow_start_threshold_(kInitialSlowStartThreshold),
      initial_congestion_window_(initial_congestion_window),
      initial_max_congestion_window_(initial_max_congestion_window),
      max_datagram_size_(initial_max_datagram_size) {}

std::unique_ptr<CubicSender> NewCubicSender(bool reno, ByteCount initial_max_datagram_size,
                                            ByteCount initial_congestion_window,
                                            ByteCount initial_max_congestion_window) {
  return std::make_unique<CubicSender>(reno, initial_max_datagram_size, initial_congestion_window,
                                       initial_max_congestion_window);
}

ByteCount CubicSender::MaxCongestionWindow() const { return kMaxWindowPackets * max_datagram_size_; }

bool CubicSender::InRecovery() const {
  // Both numbers start as kInvalidPacketNumber, so without this test a new sender would count as
  // recovering.
  return largest_acked_packet_number_ != kInvalidPacketNumber &&
         largest_acked_packet_number_ <= largest_sent_at_last_cutback_;
}

Bandwidth CubicSender::BandwidthEstimate() const {
  // The pacer's constructor already calls this through its rate callback, when congestion_window_,
  // declared after pacer_, has no value yet. The null rtt_stats_, declared before pacer_, makes it
  // return before reading the window.
  if (rtt_stats_ == nullptr || rtt_stats_->SmoothedRTT() == 0) return kInfiniteBandwidth;
  const auto per_second = static_cast<unsigned __int128>(congestion_window_) * kSecond /
                          static_cast<unsigned __int128>(rtt_stats_->SmoothedRTT());
  return static_cast<Bandwidth>(per_second) * 8;
}

void CubicSender::OnPacketSent(MonoTime sent_time, ByteCount, PacketNumber number, ByteCount bytes,
                               bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  // Packets that are not retransmittable use up pacing budget but do not move the number that a
  // cut records. That number is stored without taking a maximum, so sends must come in ascending
  // order.
  if (!is_retransmittable) return;
  largest_sent_packet_number_ = number;
  hybrid_slow_start_.OnPacketSent(number);
}

void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart() || rtt_stats_ == nullptr) return;
  if (hybrid_slow_start_.ShouldExitSlowStart(rtt_stats_->LatestRTT(), rtt_stats_->MinRTT(),
                                             congestion_window_ / max_datagram_size_)) {
    slow_start_threshold_ = congestion_window_;
  }
}

void CubicSender::OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                                MonoTime event_time) {
  // Updated before the recovery test, so the first acknowledgement beyond the cut's mark ends
  // recovery and can grow the window in the same call.
  largest_acked_packet_number_ = std::max(largest_acked_packet_number_, number);
  if (InRecovery()) return;
  MaybeIncreaseCwnd(acked_bytes, prior_in_flight, event_time);
  if (InSlowStart()) hybrid_slow_start_.OnPacketAcked(number);
}

bool CubicSender::IsCwndLimited(ByteCount prior_in_flight) const {
  if (prior_in_flight >= congestion_window_) return true;
  const ByteCount available = congestion_window_ - prior_in_flight;
  // With a 40,064-byte window, 20,033 bytes in flight are enough in slow start; afterwards at most
  // 3,756 bytes, three datagrams of 1252, may be free.
  const bool slow_start_limited = InSlowStart() && prior_in_flight > congestion_window_ / 2;
  return slow_start_limited || available <= kMaxBurstPackets * max_datagram_size_;
}

void CubicSender::MaybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, MonoTime event_time) {
  // An application that does not fill the window learns nothing about it.
  if (!IsCwndLimited(prior_in_flight)) {
    // Without this, time spent with an unfilled window would still count as elapsed on the cubic
    // curve and raise its next target.
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestion_window_ >= MaxCongestionWindow()) return;
  if (InSlowStart()) {
    congestion_window_ += max_datagram_size_;
    return;
  }
  if (reno_) {
    ++num_acked_packets_;
    if (num_acked_packets_ >= static_cast<std::uint64_t>(congestion_window_ / max_datagram_size_)) {
      congestion_window_ += max_datagram_size_;
      num_acked_packets_ = 0;
    }
    return;
  }
  const Duration min_rtt = rtt_stats_ != nullptr ? rtt_stats_->MinRTT() : 0;
  congestion_window_ = std::min(cubic_.CongestionWindowAfterAck(acked_bytes, congestion_window_, min_rtt, event_time),
                                MaxCongestionWindow());
}

void CubicSender::OnCongestionEvent(PacketNumber number, ByteCount, ByteCount) {
  // A packet sent before the last cut belongs to the loss already answered.
  if (number <= largest_sent_at_last_cutback_) return;
  last_cutback_exited_slowstart_ = InSlowStart();
  if (reno_) {
    congestion_window_ = static_cast<ByteCount>(static_cast<double>(congestion_window_) * kRenoBeta);
  } else {
    congestion_window_ = cubic_.CongestionWindowAfterPacketLoss(congestion_window_);
  }
  congestion_window_ = std::max(congestion_window_, MinCongestionWindow());
  slow_start_threshold_ = congestion_window_;
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  num_acked_packets_ = 0;
}

Result<void> CubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < max_datagram_size_) return Fail(DecreasedDatagramSizeError(max_datagram_size_, size));
  // A window at its floor stays at the floor of the new size.
  if (congestion_window_ == kMinWindowPackets * max_datagram_size_) congestion_window_ = kMinWindowPackets * size;
  // Stored only now because the floor test above needs the old size.
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
  return {};
}

}  // namespace harlix::transport::congestion
