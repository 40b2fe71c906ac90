// The Trojan codec on recorded streams: the key, the header in one write,
// datagrams cut into frames, frames read in pieces, and the reader's
// refusals.
#include "Harlix/transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"

namespace harlix::transport::trojan {
namespace {

using shadowsocks::testing::RecordConn;

// Builds the expected bytes by hand, apart from the codec, so that a mistake in the writer cannot
// hide in the test.
std::string Frame(const std::string& addr, size_t len, char fill = 'x') {
  std::string f = addr;
  f += static_cast<char>(len >> 8);
  f += static_cast<char>(len & 0xff);
  f += "\r\n";
  f += std::string(len, fill);
  return f;
}

// The explicit size is needed because the address holds zero bytes, at which a plain literal would
// end.
const std::string kAddr4 = std::string("\x01\x7f\x00\x00\x01\x00\x35", 7);  // 127.0.0.1:53

TEST(TrojanCodec, KeyIsLowerHexSha224) {
  const Key k = NewKey("");
  EXPECT_EQ(std::string(k.begin(), k.end()), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  const Key other = NewKey("password");
  // Only the alphabet is checked here; the exact value is compared for the first key above.
  EXPECT_EQ(std::string(other.begin(), other.end()).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(TrojanCodec, HeaderGoesOutInOneWrite) {
  auto rec = std::make_shared<RecordConn>();
  const Key k = NewKey("pw");
  const std::string host = "example.org";  // 11 bytes
  // A domain address: type 3, the name's length 11, the name, then port 443 as 0x01 0xbb.
  std::vector<std::uint8_t> addr = {3, 11};
  addr.insert(addr.end(), host.begin(), host.end());
  addr.push_back(0x01);
  addr.push_back(0xbb);
  ASSERT_FALSE(testing::RunTask(WriteHeader(*rec, k, kCommandTCP, addr)));
  ASSERT_EQ(rec->Writes().size(), 1u);
  const std::string want = std::string(k.begin(), k.end()) + "\r\n\x01\x03\x0b" + host + "\x01\xbb\r\n";
  EXPECT_EQ(rec->Writes()[0], want);
}

TEST(TrojanCodec, LongDatagramIsCutInto8KiBFrames) {
  auto rec = std::make_shared<RecordConn>();
  PacketConn pc(rec);
  const std::vector<std::byte> payload(20000, std::byte{'p'});
  auto n = testing::RunTask(pc.WriteTo(payload, net::SocketAddr("udp", *netip::AddrPort::Parse("127.0.0.1:53"))));
  ASSERT_TRUE(n.has_value());
  // The count covers payload bytes only, not the heads of the three frames: 8192 + 8192 + 3616 =
  // 20000.
  EXPECT_EQ(*n, 20000u);
  ASSERT_EQ(rec->Writes().size(), 3u);
  EXPECT_EQ(rec->Writes()[0], Frame(kAddr4, 8192, 'p'));
  EXPECT_EQ(rec->Writes()[1], Frame(kAddr4, 8192, 'p'));
  EXPECT_EQ(rec->Writes()[2], Frame(kAddr4, 3616, 'p'));
}

TEST(TrojanCodec, FrameReadInPiecesKeepsItsAddress) {
  auto rec = std::make_shared<RecordConn>(Frame(kAddr4, 3000));
  PacketConn pc(rec);
  std::vector<std::byte> buf(1024);
  // The three reads add up to 3000. The stream holds a single head, so the second and third reads
  // can know the source only from what the connection kept of the first.
  for (size_t want : {1024u, 1024u, 952u}) {
    auto r = testing::RunTask(pc.ReadFrom(buf));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->first, want);
    EXPECT_EQ(r->second.String(), "127.0.0.1:53");
  }
}

TEST(TrojanCodec, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  // Most rows end or go wrong one field later than a valid frame allows, so each error text shows
  // which step of the head or payload refused.
  const Case cases[] = {
      {"domain source", Frame(std::string("\x03\x01x\x00\x35", 5), 4), "parse addr error"},
      {"too long", Frame(kAddr4, 9000), "packet invalid"},
      {"cut in the length", kAddr4 + "\x00", "read length error"},
      {"cut in the crlf", kAddr4 + std::string("\x00\x04\r", 3), "read crlf error"},
      {"cut in the payload", kAddr4 + std::string("\x00\x04\r\nab", 6), "read packet error"},
      {"bad address type", std::string("\x09\x00", 2), "read addr error"},
  };
  for (const auto& c : cases) {
    PacketConn pc(std::make_shared<RecordConn>(c.input));
    // Larger than any frame here, so a refusal comes from the input and not from a short buffer.
    std::vector<std::byte> buf(65536);
    auto r = testing::RunTask(pc.ReadFrom(buf));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
}

TEST(TrojanCodec, WaitReadFromHandsOutOneDatagramOrNone) {
  // The empty frame stands first: the second datagram is found only if the first read consumed its
  // head exactly, CR LF included.
  PacketConn pc(std::make_shared<RecordConn>(Frame(kAddr4, 0) + Frame(kAddr4, 5, 'd')));
  auto empty = testing::RunTask(pc.WaitReadFrom());
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.data.empty());
  // An empty datagram carries no buffer, so there is nothing to give back.
  EXPECT_FALSE(empty.put);
  EXPECT_EQ(empty.addr.String(), "127.0.0.1:53");
  auto one = testing::RunTask(pc.WaitReadFrom());
  ASSERT_FALSE(one.err);
  // The text is copied out of the pooled buffer before put() returns that buffer.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(one.data.data()), one.data.size()), "ddddd");
  one.put();
}

}  // namespace
}  // namespace harlix::transport::trojan
