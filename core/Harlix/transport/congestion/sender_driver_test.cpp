/*
 * Checks which sender calls SenderDriver makes for each transport event, with which arguments and
 * in what order. A recording sender turns calls into text such as "CanSend(3000)", and the tests
 * compare the whole list, so an extra, missing or reordered call fails just as a wrong argument
 * does. Every test but the first starts from a fixture that installs the recorder through a driver
 * and drops the installation call, then feeds the driver one event or a short series.
 */
#include "Harlix/transport/congestion/sender_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harlix/common/errors/format.h"

namespace harlix::transport::congestion {
namespace {

using Calls = std::vector<std::string>;

// Writes down every call in order; answers what the test sets.
template <class Base>
class Recorder : public Base {
 public:
  Calls calls;
  // With these defaults a packet may go at once; a test changes them before it calls the driver.
  bool can_send = true, pacing_budget = true;
  MonoTime time_until_send = 0;

  bool CanSend(ByteCount in_flight) override { return Note("CanSend", in_flight), can_send; }
  // The queries that return a constant are not noted, so a driver call to one of them would not
  // show up in `calls`.
  ByteCount GetCongestionWindow() const override { return 0; }
  bool HasPacingBudget(MonoTime now) const override {
    // Noting changes `calls` inside a const query; the cast is valid because the tests create
    // their recorders as non-const objects.
    const_cast<Recorder*>(this)->Note("HasPacingBudget", now);
    return pacing_budget;
  }
  bool InRecovery() const override { return false; }
  bool InSlowStart() const override { return false; }
  void MaybeExitSlowStart() override { Note("MaybeExitSlowStart"); }
  void OnCongestionEvent(PacketNumber n, ByteCount lost, ByteCount prior) override {
    Note("OnCongestionEvent", n, lost, prior);
  }
  void OnPacketAcked(PacketNumber n, ByteCount acked, ByteCount prior, MonoTime t) override {
    Note("OnPacketAcked", n, acked, prior, t);
  }
  void OnPacketSent(MonoTime t, ByteCount in_flight, PacketNumber n, ByteCount size, bool retransmittable) override {
    Note("OnPacketSent", t, in_flight, n, size, retransmittable);
  }
  void OnRetransmissionTimeout(bool) override { Note("OnRetransmissionTimeout"); }
  Result<void> SetMaxDatagramSize(ByteCount size) override { return Note("SetMaxDatagramSize", size), Result<void>{}; }
  // The pointer is left out of the text, since an address could not be compared with a fixed
  // string.
  void SetRTTStatsProvider(const RTTStats*) override { Note("SetRTTStatsProvider"); }
  MonoTime TimeUntilSend(ByteCount in_flight) override { return Note("TimeUntilSend", in_flight), time_until_send; }

  template <class... A>
  void Note(const char* name, const A&... args) {
    std::string call = name;
    call += "(";
    // Empty before the first argument and "," afterwards; with no arguments the fold expands to
    // nothing and `sep` stays unused.
    [[maybe_unused]] const char* sep = "";
    ((call += sep, call += Sprintf("%v", args), sep = ","), ...);
    calls.push_back(call + ")");
  }
};

class ExtendedRecorder : public Recorder<CongestionSenderEx> {
 public:
  void OnCongestionEventEx(ByteCount prior, MonoTime t, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override {
    // Each record becomes "number/bytes" plus a space, so packets 9 and 10 give "9/1252 10/500 "
    // with the trailing space the expectations contain. An empty list gives empty text.
    std::string a, l;
    for (const auto& p : acked) a += Sprintf("%d/%d ", p.packet_number, p.bytes_acked);
    for (const auto& p : lost) l += Sprintf("%d/%d ", p.packet_number, p.bytes_lost);
    Note("OnCongestionEventEx", prior, t, a, l);
  }
};

// A recorder installed through a driver, its installation call forgotten.
template <class R = ExtendedRecorder>
struct Installed {
  // The driver is built from references to the two members above it, so it has to be declared
  // after them. The tests bind all three by position.
  R sender;
  RTTStats rtt;
  SenderDriver driver{sender, rtt, 1252};
  Installed() { sender.calls.clear(); }
};

TEST(SenderDriverTest, InstallingHandsOverTheRTTStatisticsOnce) {
  ExtendedRecorder sender;
  RTTStats rtt;
  SenderDriver driver(sender, rtt, 1252);
  EXPECT_EQ(sender.calls, Calls{"SetRTTStatsProvider()"});
}

TEST(SenderDriverTest, BeforeAPacketWindowThenPacerThenWakeUp) {
  Installed<> installed;
  auto& [sender, rtt, driver] = installed;
  sender.pacing_budget = false;
  sender.time_until_send = 777;
  SendPermission p = driver.CheckSend(500, 3000);
  EXPECT_EQ(sender.calls, (Calls{"CanSend(3000)", "HasPacingBudget(500)", "TimeUntilSend(3000)"}));
  EXPECT_TRUE(p.window_allows);
  EXPECT_FALSE(p.pacer_allows);
  EXPECT_EQ(p.next_send_time, 777);

  // A full window ends the question there.
  sender.calls.clear();
  // With no room in the window the pacer's answer cannot matter, so neither it nor the wake-up
  // time is asked for.
  sender.can_send = false;
  p = driver.CheckSend(600, 90000);
  EXPECT_EQ(sender.calls, Calls{"CanSend(90000)"});
  EXPECT_FALSE(p.window_allows);
}

TEST(SenderDriverTest, SentPacketCountsInFlightFirstWhenAckEliciting) {
  Installed<> installed;
  auto& [sender, rtt, driver] = installed;
  ByteCount in_flight = 1000;
  // The ack-eliciting packet raises the count to 1000 + 1252 = 2252 before the sender hears of it;
  // the 40-byte packet after it leaves 2252 as it is.
  driver.OnPacketSent(10, in_flight, 7, 1252, true);
  driver.OnPacketSent(11, in_flight, 8, 40, false);
  EXPECT_EQ(in_flight, 2252);
  EXPECT_EQ(sender.calls, (Calls{"OnPacketSent(10,2252,7,1252,true)", "OnPacketSent(11,2252,8,40,false)"}));
}

TEST(SenderDriverTest, AckFrameCallsInOrder) {
  Installed<> installed;
  auto& [sender, rtt, driver] = installed;
  AckFrameEvent event;
  // Each call below repeats this value: it is the count before the frame, not reduced as losses
  // and acknowledgements are reported one by one.
  event.prior_in_flight = 9000;
  event.ack_time = 100;
  event.took_rtt_sample = true;
  event.ecn_congestion = true;
  event.largest_acked = 12;
  const LostPacketInfo lost[] = {{3, 1252}, {5, 1000}};
  AckedPacketInfo acked[] = {{12, 1252, 0}, {9, 1252, 0}, {10, 500, 0}};  // out of order
  event.lost = lost;
  event.acked = acked;
  driver.OnAckFrame(event);
  EXPECT_EQ(sender.calls, (Calls{
                              "MaybeExitSlowStart()",
                              "OnCongestionEvent(12,0,9000)",  // the ECN signal
                              "OnCongestionEvent(3,1252,9000)",
                              "OnCongestionEvent(5,1000,9000)",
                              "OnPacketAcked(9,1252,9000,100)",
                              "OnPacketAcked(10,500,9000,100)",
                              "OnPacketAcked(12,1252,9000,100)",
                              "OnCongestionEventEx(9000,100,9/1252 10/500 12/1252 ,3/1252 5/1000 )",
                          }));
}

// The RTT sample and the ECN signal each cause their own call, but without lost or acknowledged
// packets there is nothing to sum up for the extended sender.
TEST(SenderDriverTest, AckFrameWithoutRecordsMakesNoExtendedCall) {
  const struct {
    bool rtt_sample, ecn;
    Calls calls;
  } cases[] = {
      {true, false, {"MaybeExitSlowStart()"}},
      {false, true, {"OnCongestionEvent(4,0,800)"}},
      {false, false, {}},
  };
  for (const auto& c : cases) {
    Installed<> installed;
    auto& [sender, rtt, driver] = installed;
    AckFrameEvent event;
    event.prior_in_flight = 800;
    event.ack_time = 50;
    event.took_rtt_sample = c.rtt_sample;
    event.ecn_congestion = c.ecn;
    event.largest_acked = 4;
    driver.OnAckFrame(event);
    EXPECT_EQ(sender.calls, c.calls);
  }
}

TEST(SenderDriverTest, LossTimerCallsPerLossThenOnceWhole) {
  Installed<> installed;
  auto& [sender, rtt, driver] = installed;
  const LostPacketInfo lost[] = {{2, 1252}, {4, 1252}};
  driver.OnLossTimer(70, 5000, lost);
  // A timer that declares nothing lost must leave no trace, not even an extended call with empty
  // lists.
  driver.OnLossTimer(80, 2500, {});
  EXPECT_EQ(sender.calls, (Calls{"OnCongestionEvent(2,1252,5000)", "OnCongestionEvent(4,1252,5000)",
                                 "OnCongestionEventEx(5000,70,,2/1252 4/1252 )"}));
}

TEST(SenderDriverTest, PlainSenderGetsOnlyPerPacketCalls) {
  // This base lacks OnCongestionEventEx, so the same events must end after the calls for single
  // packets.
  Installed<Recorder<CongestionSender>> installed;
  auto& [sender, rtt, driver] = installed;
  AckFrameEvent event;
  event.prior_in_flight = 2504;
  event.ack_time = 9;
  AckedPacketInfo acked[] = {{1, 1252, 0}};
  const LostPacketInfo lost_by_ack[] = {{0, 1252}};
  event.acked = acked;
  event.lost = lost_by_ack;
  driver.OnAckFrame(event);
  const LostPacketInfo lost[] = {{2, 1252}};
  driver.OnLossTimer(10, 1252, lost);
  EXPECT_EQ(sender.calls, (Calls{"OnCongestionEvent(0,1252,2504)", "OnPacketAcked(1,1252,2504,9)",
                                 "OnCongestionEvent(2,1252,1252)"}));
}

TEST(SenderDriverTest, DatagramSizeIsPassedOnlyWhenItGrows) {
  Installed<> installed;
  auto& [sender, rtt, driver] = installed;
  // Starting from 1252, the sizes 1200 and 1252 do not grow and 1300 is below the 1400 already
  // passed on, which shows that the driver remembers the last size. The skipped sizes still count
  // as success.
  for (ByteCount size : {1200, 1252, 1400, 1300, 1452}) ASSERT_TRUE(driver.OnPathMtuGrown(size).has_value());
  EXPECT_EQ(sender.calls, (Calls{"SetMaxDatagramSize(1400)", "SetMaxDatagramSize(1452)"}));
}

}  // namespace
}  // namespace harlix::transport::congestion
