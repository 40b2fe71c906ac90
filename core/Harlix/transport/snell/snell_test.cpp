// The Snell codec as a server sees it: the request headers, the reply byte
// and its errors, the UDP frames in both directions, the zero-chunk
// markers of reused streams and the version-2 pool's ages and size.
#include "Harlix/transport/snell/snell.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"

namespace harlix::transport::snell {
namespace {

using harlix::testing::RunTask;
using shadowsocks::testing::Bytes;
using shadowsocks::testing::RecordConn;
using shadowsocks::testing::ToHex;

const std::string kPsk = "loopback-psk";
std::span<const std::uint8_t> Psk() { return {reinterpret_cast<const std::uint8_t*>(kPsk.data()), kPsk.size()}; }

// What the server side sends: the given chunks sealed for `version` (an
// empty string is the zero-length marker).
std::string ServerSends(int version, const std::vector<std::string>& chunks) {
  auto rec = std::make_shared<RecordConn>();
  auto s = StreamConn(rec, Psk(), version);
  for (const auto& c : chunks) {
    if (c.empty()) {
      EXPECT_FALSE(RunTask(s->Stream()->WriteZeroChunk()));
    } else {
      EXPECT_TRUE(RunTask(s->Write(Bytes(c))).has_value());
    }
  }
  return rec->Written();
}

// The plaintext chunks a server opens from what the client wrote.
std::vector<std::string> ServerReads(int version, const std::string& wire) {
  auto s = StreamConn(std::make_shared<RecordConn>(wire), Psk(), version);
  std::vector<std::string> out;
  std::vector<std::byte> buf(65536);
  while (true) {
    auto n = RunTask(s->Stream()->Read(buf));
    if (!n.has_value()) {
      if (n.error() == shadowsocks::shadowaead::ErrZeroChunk()) {
        out.emplace_back();
        continue;
      }
      return out;
    }
    out.emplace_back(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::string ReadText(net::NetConn& c) {
  std::vector<std::byte> buf(256);
  auto n = RunTask(c.Read(buf));
  if (!n.has_value()) return "error: " + n.error().Text();
  return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

TEST(Snell, KeysOfTheVersions) {
  const std::vector<std::uint8_t> salt(16, 7);
  auto key = SnellKDF(Psk(), salt);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);
  EXPECT_NE(*SnellKDF(Psk(), std::vector<std::uint8_t>(16, 8)), *key);
  EXPECT_EQ(NewChacha(Psk())->KeySize(), 32u);
  EXPECT_EQ(NewAES(Psk())->KeySize(), 16u);
  // A version-1 stream does not open as version 2 (other AEAD).
  EXPECT_EQ(ServerReads(2, ServerSends(1, {"x"})).size(), 0u);
  EXPECT_EQ(ServerReads(1, ServerSends(1, {"x"})), std::vector<std::string>{"x"});
}

TEST(Snell, RequestHeaders) {
  const struct {
    const char* name;
    std::string host;
    std::uint16_t port;
    int version;
    std::string want;  // hex
  } cases[] = {
      {"domain, version 3", "example.com", 443, 3, "0101000b" + ToHex(Bytes(std::string("example.com"))) + "01bb"},
      {"domain, version 2 reusable", "example.com", 443, 2,
       "0105000b" + ToHex(Bytes(std::string("example.com"))) + "01bb"},
      {"IPv6 text", "2001:db8::1", 53, 1, "0101000b" + ToHex(Bytes(std::string("2001:db8::1"))) + "0035"},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<RecordConn>();
    auto s = StreamConn(rec, Psk(), c.version);
    ASSERT_FALSE(RunTask(WriteHeader(*s, c.host, c.port, c.version))) << c.name;
    const auto chunks = ServerReads(c.version, rec->Written());
    ASSERT_EQ(chunks.size(), 1u) << c.name;
    EXPECT_EQ(ToHex(Bytes(chunks[0])), c.want) << c.name;
    EXPECT_EQ(rec->Writes().size(), 1u) << c.name;  // salt and header in one write
  }
  auto rec = std::make_shared<RecordConn>();
  auto s = StreamConn(rec, Psk(), 2);
  EXPECT_EQ(RunTask(WriteUDPHeader(*s, 2)).Text(), "unsupport UDP version");
  EXPECT_TRUE(rec->Writes().empty());
  EXPECT_FALSE(RunTask(WriteUDPHeader(*s, 3)));
  EXPECT_EQ(ToHex(Bytes(ServerReads(2, rec->Written())[0])), "010600");
  EXPECT_FALSE(RunTask(WriteHeader(*s, std::string(256, 'a'), 80, 3)).Text().empty());
}

TEST(Snell, ReplyByte) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {"tunnel", {std::string(1, '\0') + "data"}, "data"},
      {"tunnel byte alone", {std::string(1, '\0'), "later"}, "later"},
      {"server error", {std::string("\x02\x07\x04", 3) + "nope"}, "error: server reported code: 7, message: nope"},
      {"unknown reply", {std::string("\x03", 1)}, "error: command not support"},
  };
  for (const auto& c : cases) {
    auto s = StreamConn(std::make_shared<RecordConn>(ServerSends(1, c.chunks)), Psk(), 1);
    EXPECT_EQ(ReadText(*s), c.want) << c.name;
  }
}

TEST(Snell, UdpFramesToTheServer) {
  const std::string name255(255, 'n');
  const struct {
    const char* name;
    net::SocketAddr dest;
    size_t payload;
    std::vector<std::string> heads;  // hex of each frame's head
    std::vector<size_t> sizes;       // payload bytes per frame
  } cases[] = {
      {"IPv4",
       net::SocketAddr("udp", *netip::AddrPort::Parse("10.0.0.1:53")),
       5,
       {"010004"
        "0a000001"
        "0035"},
       {5}},
      {"exactly one frame",
       net::SocketAddr("udp", *netip::AddrPort::Parse("10.0.0.1:53")),
       16383,
       {"010004"
        "0a000001"
        "0035"},
       {16383}},
      {"two frames",
       net::SocketAddr("udp", *netip::AddrPort::Parse("[2001:db8::1]:53")),
       16384,
       {"010006"
        "20010db8000000000000000000000001"
        "0035",
        "010006"
        "20010db8000000000000000000000001"
        "0035"},
       {16383, 1}},
      {"long name", net::SocketAddr("udp", name255, 443), 3, {"01ff" + ToHex(Bytes(name255)) + "01bb"}, {3}},
  };
  for (const auto& c : cases) {
    // Each frame is one write into the chunk stream.
    auto rec = std::make_shared<RecordConn>();
    PacketConn pc(rec);
    const std::string payload(c.payload, 'p');
    auto n = RunTask(pc.WriteTo(Bytes(payload), c.dest));
    ASSERT_TRUE(n.has_value()) << c.name;
    EXPECT_EQ(*n, c.payload) << c.name;
    const auto& frames = rec->Writes();
    ASSERT_EQ(frames.size(), c.heads.size()) << c.name;
    for (size_t i = 0; i < frames.size(); ++i) {
      const size_t head = c.heads[i].size() / 2;
      EXPECT_EQ(ToHex(Bytes(frames[i].substr(0, head))), c.heads[i]) << c.name;
      EXPECT_EQ(frames[i].size() - head, c.sizes[i]) << c.name;
    }
  }
}

TEST(Snell, UdpFramesFromTheServer) {
  const struct {
    const char* name;
    std::string chunk;
    std::string want;  // "addr payload" or the error
  } cases[] = {
      {"IPv4", std::string("\x04\x0a\x00\x00\x01\x00\x35", 7) + "answer", "10.0.0.1:53 answer"},
      {"IPv6", std::string("\x06", 1) + std::string(15, '\0') + "\x01" + std::string("\x00\x35", 2) + "v6",
       "[::1]:53 v6"},
      {"version 3", std::string("\x03", 1) + "abcdefgh", "error: ip version invalid"},
      {"short IPv4", std::string("\x04\x0a\x00\x00\x01\x00", 6), "error: insufficient UDP length"},
  };
  for (const auto& c : cases) {
    auto s = StreamConn(std::make_shared<RecordConn>(ServerSends(3, {c.chunk})), Psk(), 3);
    PacketConn pc(s->Stream());
    std::vector<std::byte> buf(64);
    auto r = RunTask(pc.ReadFrom(buf));
    const std::string got =
        r.has_value() ? r->second.String() + " " + std::string(reinterpret_cast<const char*>(buf.data()), r->first)
                      : "error: " + r.error().Text();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Snell, ReusedStreamSkipsThePreviousResponsesEndMarker) {
  // The server's stream: reply and data, its end marker, then the next
  // request's reply and data.
  const std::string wire = ServerSends(2, {std::string(1, '\0') + "one", "", std::string(1, '\0') + "two"});
  auto pool = NewPool([](ContextPtr) -> Task<Result<SnellPtr>> { co_return Fail(Error::New("no dial")); });
  auto s = StreamConn(std::make_shared<RecordConn>(wire), Psk(), 2);
  EXPECT_EQ(ReadText(*s), "one");
  s->ClearReply();  // as after the half-close of a finished request
  PoolConn next(s, pool);
  EXPECT_EQ(ReadText(next), "two");
}

TEST(Snell, PoolAgesAndSize) {
  TimePoint now = Clock::now();
  int dials = 0;
  auto pool = NewPool(
      [&](ContextPtr) -> Task<Result<SnellPtr>> {
        ++dials;
        co_return StreamConn(std::make_shared<RecordConn>(), Psk(), 2);
      },
      [&] { return now; });
  // Eleven streams handed back while none is taken: the eleventh is closed.
  std::vector<std::shared_ptr<RecordConn>> raws;
  for (int i = 0; i < 11; ++i) {
    raws.push_back(std::make_shared<RecordConn>());
    RunTask(PutBack(pool, StreamConn(raws.back(), Psk(), 2)));
    // Each is half-closed first: a zero-length chunk after the salt.
    EXPECT_EQ(ServerReads(2, raws.back()->Written()), std::vector<std::string>{""});
  }
  // Ten are held: the eleventh Get dials.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(RunTask(pool->Get()).has_value());
  EXPECT_EQ(dials, 0);
  ASSERT_TRUE(RunTask(pool->Get()).has_value());
  EXPECT_EQ(dials, 1);
  // One returned 15 s ago is reused; one returned 16 s ago is dropped and a
  // new one is dialled.
  for (int age : {15, 16}) {
    RunTask(PutBack(pool, StreamConn(std::make_shared<RecordConn>(), Psk(), 2)));
    now += std::chrono::seconds(age);
    const int before = dials;
    ASSERT_TRUE(RunTask(pool->Get()).has_value());
    EXPECT_EQ(dials - before, age == 15 ? 0 : 1) << age;
  }
}

}  // namespace
}  // namespace harlix::transport::snell
