// The datagram framing of a UDP association's stream, byte for byte, and
// the frames a reader refuses.
#include "Harlix/transport/mieru/packet.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"

namespace harlix::transport::mieru {
namespace {

// Built from pointer and size, so the zero bytes inside a frame do not end the string.
std::string Str(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(MieruPacket, EachDatagramIsAZeroByteItsLengthItselfAndAnEndByte) {
  // A SOCKS5 UDP datagram of 12 bytes (0x0c): three zero bytes, address type 1 with a loopback
  // IPv4 address, port 53 and the payload "hi".
  const std::vector<std::uint8_t> datagram = {0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'h', 'i'};
  auto framed = FrameDatagram(datagram);
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ(Str(*framed), std::string("\x00\x00\x0c", 3) + std::string(datagram.begin(), datagram.end()) + "\xff");
  // 65536 is the first size a 16-bit length cannot hold; 65535 still passes and grows by three
  // header bytes and one end byte.
  EXPECT_FALSE(FrameDatagram(std::vector<std::uint8_t>(0x10000)).has_value());
  EXPECT_EQ(FrameDatagram(std::vector<std::uint8_t>(0xFFFF))->size(), 0xFFFFu + 4);
}

TEST(MieruPacket, AReaderTakesWholeFramesAndRefusesBrokenOnes) {
  struct Case {
    const char* why;
    std::string wire;
    long want;  // the datagram's length, or -1 for an error
  } cases[] = {
      {"a whole frame", std::string("\x00\x00\x02", 3) + "ab\xff", 2},
      {"an empty datagram", std::string("\x00\x00\x00\xff", 4), 0},
      {"a first byte other than zero", std::string("\x01\x00\x02", 3) + "ab\xff", -1},
      {"no end byte 0xFF", std::string("\x00\x00\x02", 3) + "ab\x00", -1},
      {"cut inside the datagram", std::string("\x00\x00\x05", 3) + "ab", -1},
      {"longer than the reader's buffer", std::string("\x00\x10\x00", 3) + std::string(0x1000, 'x') + "\xff", -1},
  };
  for (const auto& c : cases) {
    shadowsocks::testing::RecordConn conn(c.wire);
    // 2048 bytes, so the frame that announces 0x1000 (4096) is refused on its length alone, before
    // its body is read.
    std::vector<std::byte> buf(0x800);
    auto n = harlix::testing::RunTask(ReadDatagram(conn, buf));
    if (c.want < 0) {
      EXPECT_FALSE(n.has_value()) << c.why;
    } else {
      ASSERT_TRUE(n.has_value()) << c.why << ": " << n.error().Text();
      EXPECT_EQ(*n, size_t(c.want)) << c.why;
      // The datagram starts after the three header bytes, so the wire itself supplies the expected
      // content.
      EXPECT_EQ(Str(std::span(buf).first(*n)), c.wire.substr(3, *n)) << c.why;
    }
  }
}

}  // namespace
}  // namespace harlix::transport::mieru
