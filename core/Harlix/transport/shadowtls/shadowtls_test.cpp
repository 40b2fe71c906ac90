// ShadowTLS's wire forms against byte vectors worked out independently
// (Python's hmac and hashlib): the version-3 session id check value, the
// handshake-record mask, the signed data frames both ways and the version-2
// signature of the first frame; and what a reader does with frames that do
// not carry the expected signature. The handshakes themselves are shown
// against a real TLS server in tests/ss_plugins.
#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/shadowtls/data_conn.h"
#include "Harlix/transport/shadowtls/record.h"

namespace harlix::transport::shadowtls {
namespace {

using shadowsocks::testing::Hex;
using shadowsocks::testing::RecordConn;
using shadowsocks::testing::ToHex;

constexpr std::string_view kPassword = "stls-secret";

Bytes ServerRandom() {
  Bytes r(32);
  for (size_t i = 0; i < r.size(); ++i) r[i] = std::uint8_t(i);
  return r;
}

std::string Str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Everything the stream delivers until it fails; the failure.
std::pair<std::string, Error> ReadAll(net::NetConn& c) {
  std::string got;
  std::vector<std::byte> buf(64);
  for (;;) {
    auto n = harlix::testing::RunTask(c.Read(buf));
    if (!n.has_value()) return {got, n.error()};
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(ShadowTLSRecord, SessionIdTagAndMask) {
  const auto hello = Hex(
      "010000460303000000000000000000000000000000000000000000000000000000000000000020000102030405060708090a0b0c0d0e0f"
      "101112131415161718191a1b00000000000213010100");
  const auto tag = SessionIdTag(kPassword, hello);
  EXPECT_EQ(ToHex(std::as_bytes(std::span(tag))), "f05a73dc");

  Bytes data(40, 0);
  Mask(kPassword, ServerRandom(), data);
  EXPECT_EQ(ToHex(std::as_bytes(std::span(data))),
            "69a7a946fc460eeef5e9086f5d7b939a210fbcf96cbe3ee0b9a55860e47378da69a7a946fc460eee");
  Mask(kPassword, ServerRandom(), data);
  EXPECT_EQ(data, Bytes(40, 0));
}

TEST(ShadowTLSV3, FramesAreSignedWithARunningHmacBothWays) {
  const Bytes sr = ServerRandom();
  // The client's two writes, as the server must receive them.
  const std::string client_frames = Str(Hex("17030300093b1d516d68656c6c6f170303000ac58037c0776f726c6421"));
  auto rec = std::make_shared<RecordConn>();
  V3Conn client(std::make_shared<RecordReader>(rec), V3Hmac(kPassword, sr, "S"), V3Hmac(kPassword, sr, "C"),
                RunningHmac(kPassword, sr));
  harlix::testing::RunTask(client.Write(std::as_bytes(std::span("hello", 5))));
  harlix::testing::RunTask(client.Write(std::as_bytes(std::span("world!", 6))));
  EXPECT_EQ(rec->Written(), client_frames);

  V3Conn server(std::make_shared<RecordReader>(std::make_shared<RecordConn>(client_frames, 7)),
                V3Hmac(kPassword, sr, "C"), V3Hmac(kPassword, sr, "S"), std::nullopt);
  auto [got, err] = ReadAll(server);
  EXPECT_EQ(got, "helloworld!");
  EXPECT_TRUE(err.Is(errors::EndOfStream())) << err.Text();

  // The client drops a record the handshake server sent late (marked with
  // the handshake mark), then reads the server's data frame.
  const std::string late = Str(Hex("170303000ae4427d387469636b6574"));
  const std::string reply = Str(Hex("17030300093452ae277265706c79"));
  V3Conn reader(std::make_shared<RecordReader>(std::make_shared<RecordConn>(late + reply)), V3Hmac(kPassword, sr, "S"),
                V3Hmac(kPassword, sr, "C"), RunningHmac(kPassword, sr));
  EXPECT_EQ(ReadAll(reader).first, "reply");
}

// A frame signed under another password, or altered, or not application
// data, ends the stream with the signature error; nothing of it is
// delivered.
TEST(ShadowTLSV3, AFrameWithoutTheSignatureEndsTheStream) {
  const Bytes sr = ServerRandom();
  const std::string good = Str(Hex("17030300093b1d516d68656c6c6f"));
  std::string altered = good;
  altered.back() ^= 1;
  const std::string cases[] = {altered, Str(Hex("16030300093b1d516d68656c6c6f")), Str(Hex("1703030003010203"))};
  for (const auto& input : cases) {
    V3Conn server(std::make_shared<RecordReader>(std::make_shared<RecordConn>(input)), V3Hmac(kPassword, sr, "C"),
                  V3Hmac(kPassword, sr, "S"), std::nullopt);
    auto [got, err] = ReadAll(server);
    EXPECT_EQ(got, "");
    EXPECT_EQ(err, ErrSignature()) << err.Text();
  }
  V3Conn other(std::make_shared<RecordReader>(std::make_shared<RecordConn>(good)), V3Hmac("other", sr, "C"),
               V3Hmac("other", sr, "S"), std::nullopt);
  EXPECT_EQ(ReadAll(other).second, ErrSignature());
}

TEST(ShadowTLSV2, FirstFrameCarriesTheHandshakeSignature) {
  const Bytes handshake = Hex("16030300020200");
  RunningHmac hmac(kPassword, handshake);
  const auto d = hmac.Digest();
  EXPECT_EQ(ToHex(std::as_bytes(std::span(d).first(8))), "17e79196fb4cf18a");

  // Writing: the first frame carries the 8 bytes, the next ones none.
  auto rec = std::make_shared<RecordConn>();
  V2Conn writer(std::make_shared<RecordReader>(rec), Bytes(d.begin(), d.begin() + 8), std::nullopt);
  harlix::testing::RunTask(writer.Write(std::as_bytes(std::span("ab", 2))));
  harlix::testing::RunTask(writer.Write(std::as_bytes(std::span("c", 1))));
  EXPECT_EQ(rec->Written(), Str(Hex("170303000a17e79196fb4cf18a6162170303000163")));

  // Reading: a record relayed after the handshake is skipped and taken
  // into the digest; the frame signed with the digest then starts the data.
  const std::string late = Str(Hex("1703030003090909"));
  const std::string first = Str(Hex("170303000af0fd6c3f7c5a38c56162"));
  const std::string next = Str(Hex("170303000163"));
  V2Conn reader(std::make_shared<RecordReader>(std::make_shared<RecordConn>(late + first + next, 5)), std::nullopt,
                hmac);
  EXPECT_EQ(ReadAll(reader).first, "abc");

  // Without the right signature nothing is ever delivered: the stream
  // ends when the server closes.
  V2Conn wrong(std::make_shared<RecordReader>(std::make_shared<RecordConn>(late + first + next)), std::nullopt,
               RunningHmac("other", handshake));
  auto [got, err] = ReadAll(wrong);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(err.Is(errors::EndOfStream()));
}

TEST(ShadowTLSRecord, ReaderRefusesWhatIsNoRecord) {
  const std::string cases[] = {"GET / HTTP/1.1\r\n\r\n", Str(Hex("170303ffff"))};
  for (const auto& input : cases) {
    RecordReader r(std::make_shared<RecordConn>(input));
    auto rec = harlix::testing::RunTask(r.Next());
    ASSERT_FALSE(rec.has_value());
    EXPECT_EQ(rec.error(), ErrBadRecord());
  }
}

}  // namespace
}  // namespace harlix::transport::shadowtls
