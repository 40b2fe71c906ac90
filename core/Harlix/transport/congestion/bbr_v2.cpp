/*
 * Turns acknowledgements and losses into a bandwidth maximum and a minimum RTT, and these into a
 * congestion window and a pacing rate. OnPacketSent files each packet with the sampler;
 * OnCongestionEventEx then passes an event through the sampler, the bandwidth filter and the modes
 * in core_ before it recomputes the windows. Each step there uses results of earlier ones, so
 * their order matters. The pacer asks back for its rate through BandwidthForPacer.
 */
#include "Harlix/transport/congestion/bbr_v2.h"

#include <algorithm>

#include "Harlix/transport/congestion/rate_math.h"

namespace harlix::transport::congestion::bbr_v2 {
namespace {

constexpr ByteCount kPacerDatagramSize = 1280;
constexpr ByteCount kPacerInitialBudget = 12800;
constexpr ByteCount kMinCongestionWindow = 5120;
constexpr RoundTripCount kBandwidthWindowRounds = 10;
constexpr double kDefaultGain = 2.0;
constexpr std::int64_t kMinPacingRate = 65536;
constexpr Duration kDefaultMinRtt = 100 * kMillisecond;
// ProbeRTT's timer starts once in flight is below the minimum window plus this.
constexpr ByteCount kProbeRttInFlightMargin = 1452;
constexpr std::uint64_t kStartupLossEventsThreshold = 8;
constexpr double kStartupFullLossRate = 0.02;
// An unused window of more than this many datagrams makes the sender app-limited.
constexpr ByteCount kAppLimitedSlackPackets = 10;

}  // namespace

// The pacer's callback captures `this`, so the sender must stay at one address. It also reads
// max_bandwidth_, which is initialised after pacer_, so it can't be used until construction is
// done.
BbrSender::BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                     ByteCount max_congestion_window)
    : core_(BbrSettings{initial_congestion_window, max_congestion_window, kDefaultGain, kDefaultGain,
                        kInvalidPacketNumber}),
      pacer_([this] { return BandwidthForPacer(); }, kPacerDatagramSize, kPacerInitialBudget),
      sampler_(kBandwidthWindowRounds),
      max_bandwidth_(kBandwidthWindowRounds),
      max_congestion_window_(max_congestion_window),
      max_datagram_size_(initial_max_datagram_size) {}

std::unique_ptr<BbrSender> NewBbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                                        ByteCount max_congestion_window) {
  return std::make_unique<BbrSender>(initial_max_datagram_size, initial_congestion_window, max_congestion_window);
}

ByteCount BbrSender::MinCongestionWindow() const { return kMinCongestionWindow; }

// The factor 0.125 turns bits into bytes: 20 Mbit/s at gain 2 gives 5 000 000. The floor keeps
// packets moving while there is no sample and the maximum is 0.
std::int64_t BbrSender::BandwidthForPacer() const {
  const std::int64_t rate =
      TruncToInt64(static_cast<double>(max_bandwidth_.GetBest()) * core_.CongestionWindowGain() * 0.125);
  return std::max(rate, kMinPacingRate);
}

Duration BbrSender::GetMinRtt() const {
  if (core_.MinRtt() != 0) return core_.MinRtt();
  if (rtt_stats_ != nullptr && rtt_stats_->MinRTT() != 0) return rtt_stats_->MinRTT();
  return kDefaultMinRtt;
}

// 100 160 bit/s over 100 ms is 1252 bytes, which at gain 1 is raised to the 5120 minimum. Without
// a bandwidth sample the product is 0 and the initial window stands in: 40 064 at gain 2 gives 80
// 128.
ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  const ByteCount bdp = BytesInDuration(max_bandwidth_.GetBest(), GetMinRtt());
  ByteCount window = TruncToInt64(static_cast<double>(bdp) * gain);
  if (window == 0) window = TruncToInt64(static_cast<double>(core_.InitialCongestionWindow()) * gain);
  return std::max(window, MinCongestionWindow());
}

Result<void> BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < max_datagram_size_) return Fail(DecreasedDatagramSizeError(max_datagram_size_, size));
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
  return {};
}

void BbrSender::OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                             bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_sent_packet_ = number;
  bytes_in_flight_ = bytes_in_flight;
  if (bytes_in_flight == 0) core_.SetExitingQuiescence();
  sampler_.OnPacketSent(sent_time, number, bytes, bytes_in_flight, is_retransmittable);
  // A window far from full says nothing about the path's bandwidth.
  const ByteCount window = GetCongestionWindow();
  // With a window of 40 064, 1252 bytes in flight leave 38 812 unused, more than 10 * 1252 = 12
  // 520, so the sender is app-limited; with 40 000 in flight it is not.
  if (bytes_in_flight < window && window - bytes_in_flight > kAppLimitedSlackPackets * max_datagram_size_) {
    sampler_.OnAppLimited();
  }
}

void BbrSender::OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                                    std::span<const AckedPacketInfo> acked, std::span<const LostPacketInfo> lost) {
  // Read before the sampler runs, so the differences taken below cover this event alone.
  const ByteCount total_acked_before = sampler_.TotalBytesAcked();
  const ByteCount total_lost_before = sampler_.TotalBytesLost();

  bytes_in_flight_ = prior_in_flight;
  for (const AckedPacketInfo& packet : acked) bytes_in_flight_ -= packet.bytes_acked;
  for (const LostPacketInfo& packet : lost) bytes_in_flight_ -= packet.bytes_lost;

  bool is_round_start = false;
  if (!acked.empty()) {
    // The last entry stands for the newest packet, so `acked` must be in ascending order. Rounds
    // advance before sampling, which files this event's samples under the new round.
    const PacketNumber last_acked = acked.back().packet_number;
    is_round_start = core_.UpdateRoundTripCounter(last_acked, last_sent_packet_);
    // Recovery starts only once full bandwidth is reached.
    if (core_.IsAtFullBandwidth()) {
      core_.UpdateRecoveryState(last_acked, last_sent_packet_, !lost.empty(), is_round_start);
    }
  }

  const CongestionEventSample sample = sampler_.OnCongestionEvent(event_time, acked, lost, max_bandwidth_.GetBest(),
                                                                  kInfiniteBandwidth, core_.RoundTrips());
  if (sample.last_packet_send_state.is_valid) {
    core_.SetLastSampleIsAppLimited(sample.last_packet_send_state.is_app_limited);
  }
  // An event that acknowledges no recorded packet leaves the total unchanged, which keeps its zero
  // sample out of the filter. An app-limited sample shows only a lower bound, so it counts just
  // when it beats the maximum.
  if (sampler_.TotalBytesAcked() != total_acked_before &&
      (!sample.sample_is_app_limited || sample.sample_max_bandwidth > max_bandwidth_.GetBest())) {
    max_bandwidth_.Update(sample.sample_max_bandwidth, core_.RoundTrips());
  }
  const bool min_rtt_expired = core_.MaybeUpdateMinRtt(event_time, sample.sample_rtt);

  const ByteCount bytes_lost = sampler_.TotalBytesLost() - total_lost_before;
  if (!lost.empty()) {
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ += bytes_lost;
  }
  if (is_round_start && !core_.IsAtFullBandwidth()) {
    core_.CheckIfFullBandwidthReached(max_bandwidth_.GetBest(),
                                      ShouldExitStartupDueToLoss(sample.last_packet_send_state));
  }
  core_.MaybeExitStartupOrDrain(GetTargetCongestionWindow(1.0), bytes_in_flight_);
  // The limit is 5120 + 1452 = 6572: the timer waits at 6572 bytes in flight and starts at 6571.
  if (core_.MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired, bytes_in_flight_,
                                     MinCongestionWindow() + kProbeRttInFlightMargin)) {
    sampler_.OnAppLimited();
  }

  const ByteCount bytes_acked = sampler_.TotalBytesAcked() - total_acked_before;
  // The gain is read after the mode changes above, so the window follows the mode this event led
  // to.
  ByteCount target = GetTargetCongestionWindow(core_.CongestionWindowGain());
  if (core_.IsAtFullBandwidth()) target += sampler_.MaxAckHeight();
  core_.CalculateCongestionWindow(bytes_acked, target, sampler_.TotalBytesAcked(), MinCongestionWindow(),
                                  MaxCongestionWindow());
  core_.CalculateRecoveryWindow(bytes_acked, bytes_lost, bytes_in_flight_, max_datagram_size_, MinCongestionWindow());

  // Records older than the acknowledged packets' neighbours can no longer
  // be acknowledged or lost.
  if (!acked.empty()) {
    sampler_.RemoveObsoletePackets(acked.back().packet_number - 2);
  } else {
    // A loss-only event drops the lost packet's record too; `lost` must hold an entry here.
    sampler_.RemoveObsoletePackets(lost.back().packet_number + 1);
  }
  // Cleared last, because the Startup exit check above reads the finished round's counts.
  if (is_round_start) {
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

bool BbrSender::ShouldExitStartupDueToLoss(const SendTimeState& state) const {
  // Both limits must be met. With 41 252 bytes in flight, 2 % truncates to 825, so eight events
  // losing 800 bytes in all keep Startup going and 832 bytes end it.
  if (num_loss_events_in_round_ < kStartupLossEventsThreshold || !state.is_valid) return false;
  return state.bytes_in_flight > 0 && bytes_lost_in_round_ > 0 &&
         bytes_lost_in_round_ > TruncToInt64(static_cast<double>(state.bytes_in_flight) * kStartupFullLossRate);
}

}  // namespace harlix::transport::congestion::bbr_v2
