/*
 * Feeds hand-built datagrams to ClassifyDatagram and checks the action chosen for each. Two
 * builders produce long and short headers padded to an exact size, a table pairs datagrams and the
 * endpoint's role with the expected action, and closing checks look at the parsed connection IDs.
 */
#include "Harlix/transport/quic/intake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harlix::transport::quic {
namespace {

std::vector<std::byte> LongHeader(std::uint8_t first, std::uint32_t version, const std::string& dcid,
                                  const std::string& scid, size_t size) {
  // The layout is the first byte, the version in big-endian order, then each connection ID behind
  // its one-byte length.
  std::vector<std::byte> p{std::byte{first}};
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<std::byte>(version >> (8 * i)));
  p.push_back(static_cast<std::byte>(dcid.size()));
  for (char c : dcid) p.push_back(static_cast<std::byte>(c));
  p.push_back(static_cast<std::byte>(scid.size()));
  for (char c : scid) p.push_back(static_cast<std::byte>(c));
  // The larger of both sizes is taken so that padding never cuts a header longer than `size`.
  p.resize(std::max(p.size(), size), std::byte{0});
  return p;
}

std::vector<std::byte> ShortHeader(const std::string& dcid, size_t size) {
  // The high bit is clear, which marks a short header. No ID length is written, so the reader has
  // to know it beforehand.
  std::vector<std::byte> p{std::byte{0x40}};
  for (char c : dcid) p.push_back(static_cast<std::byte>(c));
  p.resize(std::max(p.size(), size), std::byte{0x5a});
  return p;
}

TEST(Intake, EachDatagramGoesWhereItsHeaderSays) {
  const std::string ours = "OURCID01";  // kCidLength bytes
  const std::string other = "UNKNOWN1";
  auto known = [&](std::string_view dcid) { return dcid == ours; };
  struct Case {
    const char* name;
    std::vector<std::byte> datagram;
    bool server;
    IntakeAction want;
  };
  // Rows sit on both sides of each size limit: 1200 against 1199 bytes for an Initial, 41 against
  // 40 for a stateless reset. First byte 0xc0 has type bits 00 (Initial), while 0xe0 has 10
  // (Handshake). The cut header announces an 8-byte ID and ends there.
  const Case cases[] = {
      {"empty", {}, true, IntakeAction::kDrop},
      {"a long header cut inside its connection IDs",
       std::vector<std::byte>{std::byte{0xc0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{8}},
       true, IntakeAction::kDrop},
      {"short header of ours", ShortHeader(ours, 60), false, IntakeAction::kDeliver},
      {"long header of ours", LongHeader(0xe0, 1, ours, "client", 100), true, IntakeAction::kDeliver},
      {"client Initial", LongHeader(0xc0, 1, other, "client", 1200), true, IntakeAction::kAccept},
      {"client Initial to a client endpoint", LongHeader(0xc0, 1, other, "client", 1200), false, IntakeAction::kDrop},
      {"unpadded Initial", LongHeader(0xc0, 1, other, "client", 1199), true, IntakeAction::kDrop},
      {"Handshake packet nobody owns", LongHeader(0xe0, 1, other, "client", 1200), true, IntakeAction::kDrop},
      {"unknown version, full size", LongHeader(0xc0, 0x1a2a3a4a, other, "c", 1200), true,
       IntakeAction::kVersionNegotiation},
      {"unknown version, small", LongHeader(0xc0, 0x1a2a3a4a, other, "c", 600), true, IntakeAction::kDrop},
      {"short header nobody owns", ShortHeader(other, kMinStatelessReset), true, IntakeAction::kStatelessReset},
      {"short header nobody owns, too small to answer", ShortHeader(other, kMinStatelessReset - 1), true,
       IntakeAction::kDrop},
      {"connection ID longer than QUIC allows", LongHeader(0xc0, 1, std::string(21, 'x'), "c", 1200), true,
       IntakeAction::kDrop},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace is what names the failing one.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyDatagram(c.datagram, c.server, known).action, c.want);
  }
  // The demultiplexing key is the destination connection ID, whole.
  const Intake in = ClassifyDatagram(LongHeader(0xc0, 1, other, "client", 1200), true, known);
  EXPECT_EQ(in.dcid, other);
  EXPECT_EQ(in.scid, "client");
  EXPECT_TRUE(in.long_header);
  // Of the 60 bytes, just the eight after the first byte may end up in the key.
  EXPECT_EQ(ClassifyDatagram(ShortHeader(ours, 60), true, known).dcid, ours);
}

}  // namespace
}  // namespace harlix::transport::quic
