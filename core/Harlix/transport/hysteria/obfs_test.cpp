#include "Harlix/transport/hysteria/obfs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/hysteria/test_bytes.h"

namespace harlix::transport::hysteria {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

std::vector<std::byte> Key(std::string_view s) {
  auto b = Bytes(s);
  return {b.begin(), b.end()};
}

TEST(HysteriaObfs, XPlusVector) {
  // Key "obfs", salt 00..0f: the key stream is SHA-256("obfs" ‖ salt).
  XPlusObfuscator x(Key("obfs"));
  std::array<std::byte, 16> salt{};
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<std::byte>(i);
  std::vector<std::byte> in(40);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::byte>(0x41 + i);
  std::vector<std::byte> out(in.size() + 16);
  ASSERT_EQ(x.ObfuscateWithSalt(salt, in, out), 56u);
  EXPECT_EQ(ToHex(out),
            "000102030405060708090a0b0c0d0e0f"
            "c2b0cd549c87c425bc7b1c54a5a49dc726e9f51f9c97f06e8acfb9a9898d437a"
            "e290ed74bca7e405");
  // Byte 32 of the payload meets the same key byte as byte 0.
  EXPECT_EQ(out[16 + 32] ^ in[32], out[16] ^ in[0]);

  std::vector<std::byte> back(in.size());
  ASSERT_EQ(x.Deobfuscate(out, back), in.size());
  EXPECT_EQ(back, in);
}

TEST(HysteriaObfs, XPlusEdges) {
  XPlusObfuscator x(Key("k"));
  std::vector<std::byte> out(64), back(64);
  // Salt only: not a packet. 17 bytes: one payload byte.
  EXPECT_EQ(x.Deobfuscate(std::span(out).first(16), back), 0u);
  EXPECT_EQ(x.Deobfuscate(std::span(out).first(17), back), 1u);
  // An output too short for the plain form.
  EXPECT_EQ(x.Deobfuscate(std::span(out).first(40), std::span(back).first(23)), 0u);
  // Two obfuscations of one packet differ in salt and so in every byte
  // (with overwhelming probability for 32 bytes).
  const std::vector<std::byte> in(32, std::byte{0x55});
  std::vector<std::byte> a(48), b(48);
  x.Obfuscate(in, a);
  x.Obfuscate(in, b);
  EXPECT_NE(std::vector(a.begin(), a.begin() + 16), std::vector(b.begin(), b.begin() + 16));
  EXPECT_NE(std::vector(a.begin() + 16, a.end()), std::vector(b.begin() + 16, b.end()));
}

TEST(HysteriaObfs, PassThrough) {
  DummyObfuscator d;
  const auto in = FromHex("010203");
  std::vector<std::byte> out(2);
  EXPECT_EQ(d.Obfuscate(in, out), 2u);
  EXPECT_EQ(d.Deobfuscate(in, out), 0u);  // the output is shorter than the input
  std::vector<std::byte> big(3);
  EXPECT_EQ(d.Deobfuscate(in, big), 3u);
  EXPECT_EQ(big, in);
}

// Two loopback sockets; `wrap` dresses the sending one.
struct Pair {
  std::shared_ptr<common::socket::UdpConn> a, b;
  Pair() {
    a = *common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
    b = *common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
  }
  ~Pair() {
    a->Close();
    b->Close();
  }
};

Task<std::vector<std::byte>> ReadRaw(common::socket::UdpConn& c) {
  std::vector<std::byte> buf(65535);
  auto r = co_await c.ReadFrom(buf);
  if (!r.has_value()) co_return std::vector<std::byte>{};
  buf.resize(r->first);
  co_return buf;
}

TEST(HysteriaObfs, WeChatConnection) {
  Pair p;
  auto obfs = std::make_shared<XPlusObfuscator>(Key("wx"));
  auto wc = std::make_shared<ObfsWeChatUDPConn>(p.a, obfs);
  auto run = [](std::shared_ptr<ObfsWeChatUDPConn> wc, std::shared_ptr<common::socket::UdpConn> b,
                ObfuscatorPtr obfs) -> Task<void> {
    const auto payload = Bytes("hello");
    std::uint32_t first_sn = 0;
    for (int i = 0; i < 2; ++i) {
      auto w = co_await wc->WriteTo(payload, b->LocalAddr());
      EXPECT_EQ(w.value_or(0), payload.size());
      auto raw = co_await ReadRaw(*b);
      EXPECT_EQ(raw.size(), 13u + 16 + payload.size());
      EXPECT_EQ(ToHex(std::span(raw).first(2)), "a108");
      EXPECT_EQ(ToHex(std::span(raw).subspan(6, 7)), "00101118302230");
      const std::uint32_t sn = static_cast<std::uint32_t>(raw[2]) << 24 | static_cast<std::uint32_t>(raw[3]) << 16 |
                               static_cast<std::uint32_t>(raw[4]) << 8 | static_cast<std::uint32_t>(raw[5]);
      if (i == 0) {
        EXPECT_LT(sn, 65536u);
        first_sn = sn;
      } else {
        EXPECT_EQ(sn, first_sn + 1);
      }
      std::vector<std::byte> plain(64);
      EXPECT_EQ(obfs->Deobfuscate(std::span(raw).subspan(13), plain), payload.size());
    }
    // A 13-byte packet reaches the reader as an empty one; a packet that does
    // not deobfuscate is dropped and the next one read.
    std::vector<std::byte> header(13, std::byte{7});
    co_await b->WriteTo(header, wc->LocalAddr());
    std::vector<std::byte> buf(100);
    auto r = co_await wc->ReadFrom(buf);
    EXPECT_TRUE(r.has_value() && r->first == 0);
    std::vector<std::byte> junk(13 + 16, std::byte{1});  // salt only after the header
    co_await b->WriteTo(junk, wc->LocalAddr());
    std::vector<std::byte> good(13 + 16 + 5);
    obfs->Obfuscate(payload, std::span(good).subspan(13));
    co_await b->WriteTo(good, wc->LocalAddr());
    r = co_await wc->ReadFrom(buf);
    EXPECT_TRUE(r.has_value() && r->first == 5);
    EXPECT_EQ(ToHex(std::span(buf).first(5)), ToHex(payload));
  };
  harlix::testing::RunTask(run(wc, p.b, obfs));
}

TEST(HysteriaObfs, ObfsConnectionRoundTripAndLimit) {
  Pair p;
  auto obfs = std::make_shared<XPlusObfuscator>(Key("secret"));
  auto a = std::make_shared<ObfsUDPConn>(p.a, obfs);
  auto b = std::make_shared<ObfsUDPConn>(p.b, obfs);
  auto run = [](std::shared_ptr<ObfsUDPConn> a, std::shared_ptr<ObfsUDPConn> b) -> Task<void> {
    std::vector<std::byte> big(60000, std::byte{9});
    auto w = co_await a->WriteTo(big, b->LocalAddr());
    EXPECT_EQ(w.value_or(0), big.size());
    std::vector<std::byte> buf(65535);
    auto r = co_await b->ReadFrom(buf);
    EXPECT_TRUE(r.has_value() && r->first == big.size() && r->second == a->LocalAddr());
    // Nothing is written past the 65535-byte buffer.
    std::vector<std::byte> too_big(65535 - 16 + 1);
    EXPECT_FALSE((co_await a->WriteTo(too_big, b->LocalAddr())).has_value());
  };
  harlix::testing::RunTask(run(a, b));
}

}  // namespace
}  // namespace harlix::transport::hysteria
