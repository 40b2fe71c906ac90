// The Initial packets under testdata/ carry a ClientHello made by OpenSSL for
// the name quic.example.test, protected by testdata/gen_quic_initial.py with
// the `cryptography` package; its keys reproduce RFC 9001 Appendix A.1.
#include "Harlix/component/sniffer/quic_sniffer.h"

#include <gtest/gtest.h>

#include "Harlix/component/sniffer/sniffer_testing.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::sniffer {
namespace {

using sniffertest::Fixture;
using sniffertest::RecordingSender;

constexpr const char* kName = "quic.example.test";

// One sniffed flow: a recording sender wrapped by the sender under test. The callback stores the
// found name in sniff_host, where the DoSniff test looks for it.
struct Flow {
  std::shared_ptr<RecordingSender> inner = std::make_shared<RecordingSender>();
  std::shared_ptr<QuicPacketSender> sender = std::make_shared<QuicPacketSender>(
      inner, [](constant::Metadata& m, const std::string& name) { m.sniff_host = name; });
  void Feed(const std::vector<std::string>& names) {
    // The metadata can be null here, as sniffing reads nothing but the packet's bytes.
    for (const auto& n : names) sender->Send(sniffertest::Packet(Fixture(n), nullptr));
  }
};

TEST(QuicSnifferTest, ClientHelloOverOneOrTwoPacketsInAnyOrder) {
  const std::vector<std::vector<std::string>> orders = {
      {"quic_initial_single.hex"},
      {"quic_initial_packet1.hex", "quic_initial_packet2.hex"},
      {"quic_initial_packet2.hex", "quic_initial_packet1.hex"},
      {"quic_handshake.hex", "quic_initial_packet1.hex", "quic_initial_packet2.hex"},
  };
  for (const auto& order : orders) {
    Flow f;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Checked before each packet, so no packet but the last of an order may end sniffing. The
      // Handshake packet in the last order must leave the flow open.
      EXPECT_FALSE(f.sender->Ended()) << order[i];
      f.Feed({order[i]});
    }
    EXPECT_TRUE(f.sender->Ended()) << order.back();
    EXPECT_EQ(f.sender->Result(), kName);
    EXPECT_EQ(f.inner->sent.size(), order.size());  // every packet passed on, unchanged
    EXPECT_EQ(f.inner->sent.front(), Fixture(order.front()));
  }
}

TEST(QuicSnifferTest, MissingByteKeepsWaitingUntilItArrives) {
  Flow f;
  // With a byte missing the stored ranges do not merge into one, so TryAssemble returns without an
  // error and the flow stays open.
  f.Feed({"quic_initial_gap1.hex", "quic_initial_packet2.hex"});
  EXPECT_FALSE(f.sender->Ended());
  f.Feed({"quic_initial_gap_fill.hex"});
  EXPECT_EQ(f.sender->Result(), kName);
}

TEST(QuicSnifferTest, PacketsThatEndSniffing) {
  auto corrupt = Fixture("quic_initial_single.hex");
  // A single changed bit is enough for the tag check in Open to fail.
  corrupt[corrupt.size() - 30] ^= 1;
  auto version2 = Fixture("quic_initial_single.hex");
  // Bytes 1 to 4 hold the version, so this changes its lowest byte.
  version2[4] = 2;
  auto version0 = Fixture("quic_initial_single.hex");
  version0[4] = 0;
  auto cut = Fixture("quic_initial_single.hex");
  // The Length field takes bytes 16 and 17, so the packet number starts at 18 and the sample would
  // need 38 bytes.
  cut.resize(30);
  auto short_length = Fixture("quic_initial_single.hex");
  // Length field (2-byte varint after the empty token) set to 1, below the packet-number length.
  short_length[16] = 0x40;
  // The bytes 0x40 0x01 are the two-byte form of the value 1.
  short_length[17] = 0x01;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    const char* error;  // null: only the end of sniffing is checked
  };
  const std::vector<Case> cases = {
      {"short header", {0x40, 1, 2, 3}, "not QUIC initial packet"},
      {"version 2", version2, "not QUIC"},
      {"version 0", version0, "not QUIC"},
      {"fewer than P+20 bytes", cut, "not QUIC"},
      {"length below packet-number length", short_length, "not QUIC"},
      {"CRYPTO beyond 16384", Fixture("quic_initial_too_far.hex"), "short buffer"},
      {"authentication fails", corrupt, nullptr},
      {"empty", {}, "not QUIC"},
  };
  for (const auto& c : cases) {
    Flow f;
    if (c.error) {
      // A direct call returns the error but leaves the flow open; it is the Send below, reading
      // the same packet again, that ends it.
      EXPECT_EQ(f.sender->ReadQuicData(c.packet).Text(), c.error) << c.name;
    }
    f.sender->Send(sniffertest::Packet(c.packet, nullptr));
    EXPECT_TRUE(f.sender->Ended()) << c.name;
    EXPECT_EQ(f.sender->Result(), "") << c.name;
    EXPECT_EQ(f.inner->sent.size(), 1u) << c.name;
    // Later packets pass untouched.
    f.Feed({"quic_initial_single.hex"});
    // This packet alone would yield the name on a fresh flow, so an empty result shows it was not
    // read.
    EXPECT_EQ(f.sender->Result(), "") << c.name;
  }
}

TEST(QuicSnifferTest, DoSniffAppliesTheNameOrGivesUpAfterThreeSeconds) {
  Flow found;
  // The name is found before DoSniff starts, so the event is already set and the wait does not
  // last.
  found.Feed({"quic_initial_single.hex"});
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_FALSE(testing::RunTask(found.sender->DoSniff(m)));
  EXPECT_EQ(m->sniff_host, kName);
  // The wrapped sender's DoSniff must run exactly once.
  EXPECT_EQ(found.inner->sniffs, 1);

  Flow silent;
  auto none = std::make_shared<constant::Metadata>();
  const auto start = Clock::now();
  EXPECT_FALSE(testing::RunTask(silent.sender->DoSniff(none)));
  const auto waited = Clock::now() - start;
  // The bounds enclose the three-second limit, with a little slack below it for the timer.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(none->sniff_host, "");
  EXPECT_TRUE(silent.sender->Ended());
  silent.Feed({"quic_initial_single.hex"});
  EXPECT_EQ(silent.sender->Result(), "");
  // The late packet is still forwarded although its name is no longer read.
  EXPECT_EQ(silent.inner->sent.size(), 1u);

  Flow closed;
  closed.sender->Close();
  EXPECT_TRUE(closed.inner->closed);
  EXPECT_TRUE(closed.sender->Ended());
}

}  // namespace
}  // namespace harlix::component::sniffer
