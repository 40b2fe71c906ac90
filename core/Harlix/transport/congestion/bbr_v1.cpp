/*
 * Feeds sends, acknowledgements and losses through the sampler into BbrCore and answers window and
 * pacing queries from the result. OnPacketSent stores a record per packet, and OnCongestionEventEx
 * consumes the records and runs the core's steps in order. Sampled bandwidth feeds the measure of
 * ack aggregation, while pacing and window targets rest on BandwidthEstimate, which itself follows
 * the current window. Events work with the bytes in flight remembered from the latest CanSend,
 * TimeUntilSend or OnPacketSent.
 */
#include "Harlix/transport/congestion/bbr_v1.h"

#include <algorithm>
#include <limits>

#include "Harlix/transport/congestion/cubic_sender.h"
#include "Harlix/transport/congestion/rate_math.h"

namespace harlix::transport::congestion::bbr_v1 {
namespace {

constexpr ByteCount kInitialPacerDatagramSize = 1252;
constexpr ByteCount kMaxWindowPackets = 10000;
// Both maxima age by round trips, not by clock time.
constexpr RoundTripCount kBandwidthWindowRounds = 10;
constexpr double kHighCwndGain = 2.77;
constexpr double kCongestionWindowGainConst = 2.0;
// Stands in for the minimum RTT until the first sample arrives.
constexpr Duration kDefaultMinRtt = 100 * kMillisecond;

}  // namespace

void BandwidthSampler::OnPacketSent(MonoTime sent_time, PacketNumber number, ByteCount bytes, ByteCount bytes_in_flight,
                                    bool is_retransmittable) {
  auto sent = totals_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, is_retransmittable);
  // A number already held keeps its first record.
  if (sent) connection_stats_.try_emplace(number, *sent);
}

BandwidthSample BandwidthSampler::OnPacketAcked(MonoTime ack_time, PacketNumber number) {
  auto it = connection_stats_.find(number);
  if (it == connection_stats_.end()) return {};
  // Copied because erasing the entry would leave a reference to it dangling.
  const ConnectionStateOnSentPacket sent = it->second;
  connection_stats_.erase(it);
  return totals_.OnPacketAcked(sent, ack_time, number);
}

// Once a packet is dropped here, a late acknowledgement finds no record and adds nothing to the
// totals, and a repeated loss report is not counted twice.
void BandwidthSampler::OnCongestionEvent(PacketNumber number) {
  auto it = connection_stats_.find(number);
  if (it == connection_stats_.end()) return;
  totals_.AddLost(it->second.size);
  connection_stats_.erase(it);
}

// The pacer's callback holds `this`, so the sender must stay at one address for its whole life.
// The final 0 in the settings is the packet number that means no round end is set.
BbrSender::BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                     ByteCount recovery_window)
    : core_(BbrSettings{initial_congestion_window, recovery_window, kHighCwndGain, kCongestionWindowGainConst, 0}),
      max_bandwidth_(kBandwidthWindowRounds),
      max_ack_height_(kBandwidthWindowRounds),
      pacer_([this] { return PacingRateOf(BandwidthEstimate()); }, kInitialPacerDatagramSize),
      max_datagram_size_(initial_max_datagram_size) {}

std::unique_ptr<BbrSender> NewBBRSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                                        ByteCount recovery_window) {
  return std::make_unique<BbrSender>(initial_max_datagram_size, initial_congestion_window, recovery_window);
}

ByteCount BbrSender::MaxCongestionWindow() const { return max_datagram_size_ * kMaxWindowPackets; }

bool BbrSender::CanSend(ByteCount bytes_in_flight) {
  // Remembered for OnCongestionEventEx, which ignores the in-flight count it is passed.
  bytes_in_flight_ = bytes_in_flight;
  return bytes_in_flight < GetCongestionWindow();
}

MonoTime BbrSender::TimeUntilSend(ByteCount bytes_in_flight) {
  bytes_in_flight_ = bytes_in_flight;
  return pacer_.TimeUntilSend();
}

// A window of 125000 bytes over a smoothed RTT of 100 ms gives 10 Mbit/s. Without a stats provider
// or a smoothed RTT the infinite result also keeps the division from a zero interval.
Bandwidth BbrSender::BandwidthEstimate() const {
  if (rtt_stats_ == nullptr || rtt_stats_->SmoothedRTT() == 0) return kInfiniteBandwidth;
  return BandwidthFromDelta(GetCongestionWindow(), rtt_stats_->SmoothedRTT());
}

ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  const Duration min_rtt = core_.MinRtt() > 0 ? core_.MinRtt() : kDefaultMinRtt;
  const Bandwidth estimate = BandwidthEstimate();
  if (estimate == kInfiniteBandwidth) return MinCongestionWindow();
  // The estimate over the minimum RTT scales the window by minimum over smoothed RTT. With a
  // window of 100000, 50 ms smoothed and 40 ms minimum this is 80000, and a gain of 2.0 makes the
  // target 160000.
  const ByteCount bdp = BytesInDuration(estimate, min_rtt);
  ByteCount target = TruncToInt64(static_cast<double>(bdp) * gain);
  // A product that comes to zero falls back to the initial window times the gain.
  if (target == 0) target = TruncToInt64(static_cast<double>(core_.InitialCongestionWindow()) * gain);
  return std::max(target, MinCongestionWindow());
}

Result<void> BbrSender::SetMaxDatagramSize(ByteCount size) {
  // An equal size is accepted; a smaller one fails before anything changes. The pacer must follow
  // each change, since HasPacingBudget compares its budget with this size.
  if (size < max_datagram_size_) return Fail(DecreasedDatagramSizeError(max_datagram_size_, size));
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
  return {};
}

void BbrSender::OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                             bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_send_packet_ = number;
  bytes_in_flight_ = bytes_in_flight;
  // Nothing in flight while app-limited means sending resumes after idling, so the next event will
  // not enter ProbeRTT on an aged minimum RTT.
  if (bytes_in_flight == 0 && sampler_.IsAppLimited()) core_.SetExitingQuiescence();
  if (aggregation_epoch_start_time_ == 0) aggregation_epoch_start_time_ = sent_time;
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, is_retransmittable);
}

void BbrSender::OnCongestionEventEx(ByteCount, MonoTime event_time, std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
  // Taken before any acknowledgement is processed; the difference from it later is what this event
  // acknowledged, counting only packets the sampler still held.
  const ByteCount total_acked_before = sampler_.TotalBytesAcked();
  // Losses go first, so a packet listed as both lost and acknowledged counts as lost.
  for (const LostPacketInfo& packet : lost) sampler_.OnCongestionEvent(packet.packet_number);

  bool is_round_start = false;
  bool min_rtt_expired = false;
  if (!acked.empty()) {
    const PacketNumber last_acked = acked.back().packet_number;
    // Runs before the samples are taken so that they are filed under the new round. The last
    // element is used as the newest packet acknowledged.
    is_round_start = core_.UpdateRoundTripCounter(last_acked, last_send_packet_);
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked);
    core_.UpdateRecoveryState(last_acked, last_send_packet_, !lost.empty(), is_round_start);
    UpdateAckAggregationBytes(event_time, sampler_.TotalBytesAcked() - total_acked_before);
  }
  // Judged once per round; with `false` passed, loss alone never ends Startup here.
  if (is_round_start && !core_.IsAtFullBandwidth()) core_.CheckIfFullBandwidthReached(BandwidthEstimate(), false);
  core_.MaybeExitStartupOrDrain(GetTargetCongestionWindow(1.0), bytes_in_flight_);
  if (core_.MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired, bytes_in_flight_,
                                     MinCongestionWindow() + max_datagram_size_)) {
    // Packets sent under the small ProbeRTT window are flagged, so their low rates are not taken
    // for the path's capacity.
    sampler_.OnAppLimited();
  }

  const ByteCount bytes_acked = sampler_.TotalBytesAcked() - total_acked_before;
  ByteCount bytes_lost = 0;
  for (const LostPacketInfo& packet : lost) bytes_lost += packet.bytes_lost;
  // Computed after the mode changes, which may have altered the gain.
  ByteCount target = GetTargetCongestionWindow(core_.CongestionWindowGain());
  // Room for acknowledgements that arrive in bursts, so that sending does not stall between them.
  if (core_.IsAtFullBandwidth()) target += max_ack_height_.GetBest();
  core_.CalculateCongestionWindow(bytes_acked, target, sampler_.TotalBytesAcked(), MinCongestionWindow(),
                                  MaxCongestionWindow());
  core_.CalculateRecoveryWindow(bytes_acked, bytes_lost, bytes_in_flight_, max_datagram_size_, MinCongestionWindow());
}

bool BbrSender::UpdateBandwidthAndMinRtt(MonoTime now, std::span<const AckedPacketInfo> acked) {
  Duration sample_min_rtt = kInfiniteRTT;
  for (const AckedPacketInfo& packet : acked) {
    if (packet.bytes_acked == 0) return false;
    const BandwidthSample sample = sampler_.OnPacketAcked(now, packet.packet_number);
    // The last packet's flag is the one that stays, and CheckIfFullBandwidthReached reads it later
    // in the same event.
    core_.SetLastSampleIsAppLimited(sample.state_at_send.is_app_limited);
    if (sample.rtt > 0) sample_min_rtt = std::min(sample_min_rtt, sample.rtt);
    // An app-limited rate can understate the path, so it counts only when it exceeds the estimate.
    if (!sample.state_at_send.is_app_limited || sample.bandwidth > BandwidthEstimate()) {
      // The filter stores signed 64-bit values, so larger rates are capped before the cast.
      max_bandwidth_.Update(
          static_cast<std::int64_t>(std::min<Bandwidth>(sample.bandwidth, std::numeric_limits<std::int64_t>::max())),
          core_.RoundTrips());
    }
  }
  return core_.MaybeUpdateMinRtt(now, sample_min_rtt);
}

void BbrSender::UpdateAckAggregationBytes(MonoTime ack_time, ByteCount newly_acked) {
  // What the best sampled bandwidth would have delivered since the epoch began: at 8 Mbit/s, 10 ms
  // make 10000 bytes.
  const ByteCount expected =
      BytesInDuration(static_cast<Bandwidth>(max_bandwidth_.GetBest()), ack_time - aggregation_epoch_start_time_);
  // Acknowledgements no faster than the bandwidth start a new epoch.
  if (aggregation_epoch_bytes_ <= expected) {
    aggregation_epoch_bytes_ = newly_acked;
    aggregation_epoch_start_time_ = ack_time;
    return;
  }
  // Only the excess is recorded: with 10000 expected, 12000 already in the epoch and 3000 new, the
  // height is 5000. The maximum over recent rounds is what widens the target at full bandwidth.
  aggregation_epoch_bytes_ += newly_acked;
  max_ack_height_.Update(aggregation_epoch_bytes_ - expected, core_.RoundTrips());
}

}  // namespace harlix::transport::congestion::bbr_v1
