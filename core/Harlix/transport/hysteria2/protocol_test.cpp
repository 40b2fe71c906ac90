#include "Harlix/transport/hysteria2/protocol.h"

#include <gtest/gtest.h>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/hysteria/test_bytes.h"
#include "Harlix/transport/hysteria2/salamander.h"

namespace harlix::transport::hysteria2 {
namespace {

using hysteria::testing::Bytes;
using hysteria::testing::FromHex;
using hysteria::testing::ToHex;

// The hex text without the spaces that group its fields.
std::string Hex(std::string_view spaced) { return ToHex(FromHex(spaced)); }

// The values sit on both sides of the points where the encoding grows: 63 and 64, 16383 and 16384,
// 2^30 - 1 and 2^30.
TEST(Hysteria2Messages, Varints) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00"},
      {63, "3f"},
      {64, "4040"},
      {0x401, "4401"},
      {16383, "7fff"},
      {16384, "80004000"},
      {1073741823, "bfffffff"},
      {1073741824, "c000000040000000"},
  };
  for (const auto& [v, hex] : cases) {
    std::vector<std::byte> out;
    AppendVarint(out, v);
    EXPECT_EQ(ToHex(out), hex) << v;
    std::span<const std::byte> in = out;
    EXPECT_EQ(TakeVarint(in), v) << v;
    EXPECT_TRUE(in.empty());
  }
  // The first byte 80 announces four bytes but three are there.
  auto cut = FromHex("80 00 40");
  std::span<const std::byte> in = cut;
  EXPECT_FALSE(TakeVarint(in));
}

TEST(Hysteria2Messages, StreamMessagesByteForByte) {
  // 4401 is the frame type, 0f the 15 characters of the address, and the last 00 an empty padding.
  EXPECT_EQ(ToHex(TCPRequestBytes("example.com:443", 0)), Hex("4401 0f 6578616d706c652e636f6d3a343433 00"));
  EXPECT_EQ(ToHex(TCPResponseBytes(true, "", 0)), Hex("00 00 00"));
  EXPECT_EQ(ToHex(TCPResponseBytes(false, "no", 0)), Hex("01 02 6e6f 00"));
  // Padding is counted and filled.
  EXPECT_EQ(TCPRequestBytes("a:1", 100).size(), 2u + 1 + 3 + 2 + 100);
}

// Runs a reader over `wire` as if a peer had sent it. The writer is a task of its own, so a write
// that waits for the reader cannot block the test, and it closes its end so that a cut message
// fails instead of waiting for more.
template <class T>
Result<T> ReadFromWire(std::vector<std::byte> wire, Task<Result<T>> (*read)(net::NetConn&)) {
  auto [a, b] = net::deadline::Pipe();
  auto run = [](net::NetConnPtr a, net::NetConnPtr b, std::vector<std::byte> wire,
                Task<Result<T>> (*read)(net::NetConn&)) -> Task<Result<T>> {
    // The lambda captures nothing and takes its data as parameters, which the coroutine frame
    // keeps. Captures would belong to the temporary lambda, which is gone while the task still
    // runs.
    harlix::testing::Spawn([](net::NetConnPtr a, std::vector<std::byte> wire) -> Task<void> {
      co_await net::WriteAll(*a, wire);
      a->Close();
    }(a, std::move(wire)));
    co_return co_await read(*b);
  };
  return harlix::testing::RunTask(run(a, b, std::move(wire), read));
}

TEST(Hysteria2Messages, ReadingStreamMessages) {
  // The request as the server reads it after the frame type.
  auto req = TCPRequestBytes("[2001:db8::1]:53", 37);
  // Skips the two bytes 44 01 of the frame type, which ReadTCPRequest expects to be consumed.
  auto addr = ReadFromWire(std::vector(req.begin() + 2, req.end()), &ReadTCPRequest);
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(*addr, "[2001:db8::1]:53");
  auto resp = ReadFromWire(TCPResponseBytes(false, "blocked", 12), &ReadTCPResponse);
  ASSERT_TRUE(resp.has_value());
  EXPECT_FALSE(resp->ok);
  EXPECT_EQ(resp->message, "blocked");
  // Lengths over the bounds are refused before anything is allocated; cut
  // messages fail.
  EXPECT_FALSE(ReadFromWire(FromHex("8000ffff"), &ReadTCPRequest).has_value());
  // The message length says 5 but two bytes follow.
  EXPECT_FALSE(ReadFromWire(FromHex("00 05 6162"), &ReadTCPResponse).has_value());
  // An empty message, then a padding length of 2^30 - 1, far over the limit of 4096.
  EXPECT_FALSE(ReadFromWire(FromHex("00 00 bfffffff"), &ReadTCPResponse).has_value());
}

TEST(Hysteria2Messages, UdpMessages) {
  UDPMessage m;
  m.session_id = 0x0a0b0c0d;
  m.packet_id = 0x1234;
  m.address = "1.2.3.4:53";
  const auto payload = Bytes("dns");
  m.data = payload;
  const auto packed = m.Pack();
  // Session, packet id, fragment 0 of 1, address length 10, address, data.
  EXPECT_EQ(ToHex(packed), Hex("0a0b0c0d 1234 00 01 0a 312e322e332e343a3533 646e73"));
  EXPECT_EQ(m.HeaderSize(), 19u);
  auto u = UnpackUDP(packed);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->session_id, m.session_id);
  EXPECT_EQ(u->packet_id, m.packet_id);
  EXPECT_EQ(u->address, m.address);
  EXPECT_EQ(ToHex(u->data), "646e73");
  // Seven bytes, one short of the fixed header; an address length of 11 with 10 bytes left; an
  // address length of 0.
  for (const char* bad : {"0a0b0c0d123400", "0a0b0c0d12340001 0b 312e322e332e343a3533", "0a0b0c0d12340001 00"}) {
    EXPECT_FALSE(UnpackUDP(FromHex(bad)).has_value()) << bad;
  }

  // 3000 bytes at 1200: the same slicing as version 1, one id for all.
  std::vector<std::byte> big(3000);
  // A pattern instead of zeros, so that fragments joined in the wrong order would show in the
  // comparison below.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::byte>(i * 3);
  m.data = big;
  const auto frags = FragUDP(m, 1200);
  // The 19 header bytes leave 1181 of 1200 for data, and 3000 bytes need three such pieces.
  ASSERT_EQ(frags.size(), 3u);
  Defragger d;
  // Fed out of order, the middle one first; nothing may come out until the third is in.
  EXPECT_FALSE(d.Feed(frags[1]));
  EXPECT_FALSE(d.Feed(frags[0]));
  std::vector<std::vector<std::byte>> wire;
  for (const auto& f : frags) {
    wire.push_back(f.Pack());
    EXPECT_LE(wire.back().size(), 1200u);
  }
  // The last fragment takes the way over the wire, so Feed is also tried on a parsed message.
  auto last = UnpackUDP(wire[2]);
  ASSERT_TRUE(last.has_value());
  auto done = d.Feed(*last);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data, big);
  EXPECT_EQ(done->address, "1.2.3.4:53");
}

TEST(Hysteria2Salamander, Vector) {
  Salamander s("cry me a river");
  std::array<std::byte, 8> salt{};
  for (int i = 0; i < 8; ++i) salt[i] = static_cast<std::byte>(i);
  // Longer than the 32-byte key, so the last 8 bytes test that the key starts over.
  std::vector<std::byte> in(40);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::byte>(0x30 + i);
  std::vector<std::byte> out(48);
  ASSERT_EQ(s.ObfuscateWithSalt(salt, in, out), 48u);
  EXPECT_EQ(ToHex(out),
            "0001020304050607"
            "48033249c3e4c5afb0a6bd0f8d42b4d88dbf874d5b027ee1390ca24585ed594c"
            "28635229a384a5cf");
  std::vector<std::byte> back(40);
  EXPECT_EQ(s.Deobfuscate(out, back), 40u);
  EXPECT_EQ(back, in);
  // Salt only, or a short output: not a packet.
  EXPECT_EQ(s.Deobfuscate(std::span(out).first(8), back), 0u);
  EXPECT_EQ(s.Deobfuscate(out, std::span(back).first(39)), 0u);
  // Another password reads something else.
  Salamander other("cry me a lake");
  // There is no checksum: a wrong password still yields 40 bytes, just different ones, so the
  // contents are compared and not the return value.
  other.Deobfuscate(out, back);
  EXPECT_NE(back, in);
}

}  // namespace
}  // namespace harlix::transport::hysteria2
