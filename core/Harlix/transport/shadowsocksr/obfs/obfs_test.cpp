// The obfuscation plug-ins as a server sees them: the HTTP request (path,
// hosts, custom headers, user agent, body), the response head even when it
// comes in pieces, random_head's first packet and held-back writes, and the
// TLS disguise (ClientHello fields and tags, the server flight's checks,
// records in and out).
#include "Harlix/transport/shadowsocksr/obfs/obfs.h"

#include <gtest/gtest.h>

#include <regex>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/shadowsocksr/tools/tools.h"

namespace harlix::transport::shadowsocksr::obfs {
namespace {

namespace tl = tools;
using harlix::testing::RunTask;
using shadowsocks::testing::Bytes;
using shadowsocks::testing::RecordConn;

// Given to the plug-ins as the cipher key and used again by Tag, so both sides compute the same
// tags.
const std::vector<std::uint8_t> kKey(16, 0x5A);

// The plug-in is released on return, so the connection itself has to keep alive whatever settings
// it needs. EXPECT is used because ASSERT cannot return from a function with a result.
net::NetConnPtr Wrap(std::string_view name, Base base, std::shared_ptr<RecordConn> rec) {
  auto p = PickObfs(name, base);
  EXPECT_TRUE(p.has_value());
  return p->obfs->StreamConn(std::move(rec));
}

// Does a single Read, which may give less than `size`. A failure comes back as text, so data and
// errors are compared the same way.
std::string ReadOnce(net::NetConn& c, size_t size) {
  std::vector<std::byte> buf(size);
  auto n = RunTask(c.Read(buf));
  if (!n.has_value()) return "error: " + n.error().Text();
  return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

std::string Hex(std::string_view s) {
  return shadowsocks::testing::ToHex(std::as_bytes(std::span(s.data(), s.size())));
}

TEST(SsrObfs, RegistryKnowsSixNames) {
  const std::pair<const char*, int> names[] = {
      {"plain", 0},       {"http_simple", 0},        {"http_post", 0},
      {"random_head", 0}, {"tls1.2_ticket_auth", 5}, {"tls1.2_ticket_fastauth", 5}};
  for (const auto& [name, overhead] : names) {
    auto p = PickObfs(name, Base{});
    ASSERT_TRUE(p.has_value()) << name;
    EXPECT_EQ(p->overhead, overhead) << name;
  }
  EXPECT_EQ(PickObfs("tls1.3", Base{}).error().Text(), "Obfs tls1.3 not supported");
  // Two fixed entries plus 248 generated ones (48 + 47 + 47 + 47 + 23 + 22 + 9 + 5); the set shows
  // that none is repeated.
  EXPECT_EQ(UserAgents().size(), 250u);
  EXPECT_EQ(std::set<std::string>(UserAgents().begin(), UserAgents().end()).size(), 250u);
}

TEST(SsrObfs, HttpRequestCarriesTheFirstBytesAndTheChosenHeaders) {
  // With a 16-byte IV the limit for encoding everything is 16 + 30 + 64 = 110 bytes: 50 stay below
  // it and go into the path whole, 200 are split at a random point.
  const std::string small(50, 'a');
  const std::string big(200, 'b');
  struct Case {
    const char* name;
    const char* obfs;
    Base base;
    std::string data;
    std::regex head;  // the request up to the empty line
    // Bounds on the number of bytes in the path. For the large input they are 16 + 30 + 0 = 46 and
    // 16 + 30 + 64 = 110.
    size_t min_encoded, max_encoded;
  };
  const Case cases[] = {
      {"hosts and headers, port 80", "http_simple",
       Base{"server.example", 80, kKey, 16, "a.example,b.example#X-One: 1\nX-Two: 2"}, small,
       std::regex("GET /(%61){50} HTTP/1.1\r\nHost: (a|b)\\.example\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"), 50, 50},
      {"escaped line feed", "http_simple", Base{"server.example", 80, kKey, 16, "h.example#X-A: 1\\nX-B: 2"}, small,
       std::regex("GET /(%61){50} HTTP/1.1\r\nHost: h\\.example\r\nX-A: 1\r\nX-B: 2\r\n\r\n"), 50, 50},
      {"browser head, port kept", "http_simple", Base{"server.example", 8388, kKey, 16, ""}, big,
       std::regex("GET /(%62)+ HTTP/1.1\r\nHost: server\\.example:8388\r\nUser-Agent: Mozilla/5.0 [^\r]+\r\n"
                  "Accept: text/html,application/xhtml\\+xml,application/xml;q=0.9,\\*/\\*;q=0.8\r\n"
                  "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n"
                  "DNT: 1\r\nConnection: keep-alive\r\n\r\n"),
       46, 110},
      {"post with boundary", "http_post", Base{"server.example", 443, kKey, 16, "p.example"}, big,
       std::regex("POST /(%62)+ HTTP/1.1\r\nHost: p\\.example:443\r\nUser-Agent: [^\r]+\r\nAccept: [^\r]+\r\n"
                  "Accept-Language: [^\r]+\r\nAccept-Encoding: [^\r]+\r\n"
                  "Content-Type: multipart/form-data; boundary=[A-Za-z0-9]{32}\r\n"
                  "DNT: 1\r\nConnection: keep-alive\r\n\r\n"),
       46, 110},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<RecordConn>();
    auto conn = Wrap(c.obfs, c.base, rec);
    ASSERT_EQ(RunTask(conn->Write(Bytes(c.data))).value(), c.data.size()) << c.name;
    // Head and body must leave together in one write.
    ASSERT_EQ(rec->Writes().size(), 1u) << c.name;
    const std::string req = rec->Writes()[0];
    const size_t end = req.find("\r\n\r\n") + 4;
    EXPECT_TRUE(std::regex_match(req.substr(0, end), c.head)) << c.name << "\n" << req.substr(0, end);
    // Each encoded byte takes three characters, so 150 characters between the first slash and "
    // HTTP/1.1" mean 50 bytes.
    const size_t encoded = (req.find(" HTTP/1.1") - req.find('/') - 1) / 3;
    EXPECT_GE(encoded, c.min_encoded) << c.name;
    EXPECT_LE(encoded, c.max_encoded) << c.name;
    // The body must go on exactly where the path stopped. The data is one repeated letter, so this
    // checks the count of bytes rather than their order.
    EXPECT_EQ(req.substr(end), c.data.substr(encoded)) << c.name;
    // Later writes go straight through.
    ASSERT_TRUE(RunTask(conn->Write(Bytes(std::string("later")))).has_value());
    EXPECT_EQ(rec->Writes().back(), "later") << c.name;
  }
}

TEST(SsrObfs, HttpResponseHeadIsSkippedEvenInPieces) {
  const std::string head = "HTTP/1.1 200 OK\r\nServer: nginx\r\n\r\n";
  // Whole in one read, read through a 4-byte buffer: 4, 4, 2, then the
  // connection.
  auto rec = std::make_shared<RecordConn>(head + "0123456789");
  auto conn = Wrap("http_simple", Base{"h", 80, kKey, 0, ""}, rec);
  EXPECT_EQ(ReadOnce(*conn, 4), "0123");
  EXPECT_EQ(ReadOnce(*conn, 4), "4567");
  EXPECT_EQ(ReadOnce(*conn, 4), "89");
  // New input is set only after the ten bytes behind the head are used up, so this read shows that
  // the connection is now passed through.
  rec->SetInput("after");
  EXPECT_EQ(ReadOnce(*conn, 16), "after");

  // Split across reads of 5 bytes: gathered whole, never given up.
  auto split = std::make_shared<RecordConn>(head + "payload", 5);
  auto conn2 = Wrap("http_post", Base{"h", 80, kKey, 0, ""}, split);
  // The head is 34 bytes long and ends in the seventh read of 5, which leaves one payload byte for
  // the first call; the loop collects the rest. An error text is longer than 7 characters, so a
  // failure ends the loop too.
  std::string got;
  while (got.size() < 7) got += ReadOnce(*conn2, 64);
  EXPECT_EQ(got, "payload");

  // A stream that ends before the head ends is over.
  auto cut = std::make_shared<RecordConn>("HTTP/1.1 200 OK\r\n");
  auto conn3 = Wrap("http_simple", Base{"h", 80, kKey, 0, ""}, cut);
  EXPECT_EQ(ReadOnce(*conn3, 64), "error: EOF");
}

TEST(SsrObfs, RandomHeadHoldsWritesUntilTheServerAnswered) {
  // The server's first packet ("junk") comes alone in a read, data after it.
  auto rec = std::make_shared<RecordConn>("junkdata", 4);
  auto conn = Wrap("random_head", Base{}, rec);
  // The write reports 3 bytes although only the random packet has gone out; "abc" is held back.
  ASSERT_EQ(RunTask(conn->Write(Bytes(std::string("abc")))).value(), 3u);
  ASSERT_EQ(rec->Writes().size(), 1u);
  const std::string head = rec->Writes()[0];
  // The last four bytes are the checksum, which leaves 4 to 99 bytes in front of it.
  ASSERT_GE(head.size(), 8u);
  ASSERT_LE(head.size(), 103u);
  const auto* p = reinterpret_cast<const std::uint8_t*>(head.data());
  // The checksum is the complement of the CRC-32 over everything before it, stored low byte first.
  EXPECT_EQ(tl::LE32(p + head.size() - 4), ~tl::Crc32(tl::View(p, head.size() - 4)));
  ASSERT_EQ(RunTask(conn->Write(Bytes(std::string("de")))).value(), 2u);
  EXPECT_EQ(rec->Writes().size(), 1u);
  // The first read drops the server's packet, sends what was held back in
  // one write, in order, and goes on reading.
  EXPECT_EQ(ReadOnce(*conn, 16), "data");
  ASSERT_EQ(rec->Writes().size(), 2u);
  EXPECT_EQ(rec->Writes()[1], "abcde");
  ASSERT_TRUE(RunTask(conn->Write(Bytes(std::string("fg")))).has_value());
  EXPECT_EQ(rec->Writes().back(), "fg");
}

// The TLS disguise's tags, keyed with the key and the client id.
std::string Tag(std::string_view client_id, std::string_view data) {
  std::vector<std::uint8_t> key = kKey;
  tl::Append(key, tl::AsView(client_id));
  const auto mac = tl::HmacSHA1(key, tl::AsView(data));
  return std::string(mac.begin(), mac.begin() + 10);
}

// High byte first, as TLS writes its lengths: 300 becomes 01 2c. `n` must fit in 16 bits.
std::string BE16(size_t n) { return std::string{char(n >> 8), char(n & 0xFF)}; }

// A server flight that checks out for `client_id`.
std::string ServerFlight(std::string_view client_id) {
  std::string random = "TIME" + std::string(18, 'r');
  random += Tag(client_id, random);
  // 2 + 32 + 1 + 32 + 3 = 70 bytes. The last piece needs its explicit length because it contains a
  // zero byte, which would otherwise end the string.
  std::string body = "\x03\x03" + random + "\x20" + std::string(client_id) + std::string("\xcc\xa8\x00", 3);
  // The record length counts the 4-byte handshake header as well, so a body of 70 gives 74 there
  // and 70 in the inner length.
  std::string flight = "\x16\x03\x03" + BE16(body.size() + 4) + std::string("\x02\x00", 2) + BE16(body.size()) + body;
  // The last record announces 0x20 = 32 bytes: 22 of filler here and the 10-byte tag added next.
  flight += std::string("\x14\x03\x03\x00\x01\x01\x16\x03\x03\x00\x20", 11) + std::string(22, 'f');
  flight += Tag(client_id, flight);
  return flight;
}

std::string Record(std::string_view payload) { return "\x17\x03\x03" + BE16(payload.size()) + std::string(payload); }

TEST(SsrObfs, TlsHelloCarriesTaggedRandomClientIdAndServerName) {
  const struct {
    const char* name;
    Base base;
    std::string sni;
  } cases[] = {
      {"host", Base{"server.example", 443, kKey, 16, ""}, "server.example"},
      {"param", Base{"server.example", 443, kKey, 16, "cdn.example"}, "cdn.example"},
      {"param ending in a digit", Base{"server.example", 443, kKey, 16, "10.0.0.1"}, ""},
  };
  for (const auto& c : cases) {
    auto plugin = PickObfs("tls1.2_ticket_auth", c.base);
    auto rec = std::make_shared<RecordConn>();
    auto conn = plugin->obfs->StreamConn(rec);
    ASSERT_EQ(RunTask(conn->Write(Bytes(std::string("first")))).value(), 5u);
    ASSERT_EQ(rec->Writes().size(), 1u);
    const std::string hello = rec->Writes()[0];
    EXPECT_EQ(Hex(hello.substr(0, 3)), "160301");
    // The length field leaves out the 5-byte record header itself.
    EXPECT_EQ(static_cast<size_t>((std::uint8_t(hello[3]) << 8) | std::uint8_t(hello[4])), hello.size() - 5);
    // Offset 11 is 5 bytes of record header, 4 of handshake header and 2 of version. The 32-byte
    // random ends at 43, where the length byte of the client id stands, so the id starts at 44.
    const std::string random = hello.substr(11, 32);
    const std::string client_id = hello.substr(44, 32);
    EXPECT_EQ(hello[43], '\x20');
    EXPECT_EQ(random.substr(22), Tag(client_id, random.substr(0, 22))) << c.name;
    // Each length counts what follows it: for the 11 bytes of "cdn.example" they are 16, 14 and
    // 11.
    const std::string sni = "\x00\x00" + BE16(c.sni.size() + 5) + BE16(c.sni.size() + 3) + std::string(1, '\0') +
                            BE16(c.sni.size()) + c.sni;
    EXPECT_NE(hello.find(sni), std::string::npos) << c.name;
    // Every connection of one proxy shows the same client id.
    auto rec2 = std::make_shared<RecordConn>();
    // Wrapped by the same plug-in object on purpose, since a second PickObfs would draw another
    // id.
    auto conn2 = plugin->obfs->StreamConn(rec2);
    ASSERT_TRUE(RunTask(conn2->Write(Bytes(std::string("x")))).has_value());
    EXPECT_EQ(rec2->Writes()[0].substr(44, 32), client_id);
  }
}

TEST(SsrObfs, TlsHandshakeThenRecords) {
  // The server's bytes come in reads of 7: its flight and its records are
  // gathered across reads.
  auto rec = std::make_shared<RecordConn>("", 7);
  auto conn = Wrap("tls1.2_ticket_auth", Base{"s.example", 443, kKey, 16, ""}, rec);
  ASSERT_TRUE(RunTask(conn->Write(Bytes(std::string("first")))).has_value());
  ASSERT_TRUE(RunTask(conn->Write(Bytes(std::string("second")))).has_value());
  // Only the hello is out; both payloads wait for the server's flight.
  EXPECT_EQ(rec->Writes().size(), 1u);
  const std::string client_id = rec->Writes()[0].substr(44, 32);
  // The flight can be built only now, because its tags depend on the client id read from the
  // hello.
  rec->SetInput(ServerFlight(client_id) + Record("hello ") + Record("world"));
  std::string got;
  while (got.size() < 11) {
    const std::string part = ReadOnce(*conn, 64);
    ASSERT_EQ(part.find("error"), std::string::npos) << part;
    got += part;
  }
  EXPECT_EQ(got, "hello world");
  ASSERT_EQ(rec->Writes().size(), 2u);
  const std::string finish = rec->Writes()[1];
  // A change-cipher record of 6 bytes, then the header of a 32-byte handshake record.
  EXPECT_EQ(Hex(finish.substr(0, 11)), "1403030001011603030020");
  // The tag starts after 11 header bytes and 22 bytes of content and covers all 33. It ends at 43,
  // where the held-back data begins.
  EXPECT_EQ(finish.substr(33, 10), Tag(client_id, finish.substr(0, 33)));
  // Held-back writes leave in the same write as the finish, in order, each still in a record of
  // its own.
  EXPECT_EQ(finish.substr(43), Record("first") + Record("second"));

  // After the handshake a large write becomes records in one write.
  const std::string big(5000, 'z');
  ASSERT_EQ(RunTask(conn->Write(Bytes(big))).value(), big.size());
  const std::string out = rec->Writes().back();
  size_t at = 0, records = 0, payload = 0;
  while (at < out.size()) {
    ASSERT_EQ(Hex(out.substr(at, 3)), "170303");
    const size_t len = (std::uint8_t(out[at + 3]) << 8) | std::uint8_t(out[at + 4]);
    // With 2048 bytes or less left, one record takes them all; before that a record carries 100 to
    // 4195 bytes.
    EXPECT_TRUE(5000 - payload <= 2048 ? len == 5000 - payload : len >= 100 && len <= 4195);
    payload += len;
    at += 5 + len;
    ++records;
  }
  EXPECT_EQ(payload, big.size());
  // No record may exceed 4195 bytes, so 5000 need at least two.
  EXPECT_GE(records, 2u);
}

TEST(SsrObfs, TlsServerFlightFailures) {
  struct Case {
    const char* name;
    // A function rather than a fixed string, because a valid flight needs the client id that is
    // known only after the hello.
    std::string (*input)(std::string_view client_id);
    std::string error;
  };
  const Case cases[] = {
      {"75 bytes",
       [](std::string_view) {
         // The record lengths agree with the contents (0x3a is 58), so only the total is wrong: 5
         // + 58 + 11 + 1 = 75 bytes.
         std::string f = std::string("\x16\x03\x03\x00\x3a", 5) + std::string(58, 'a');
         return f + std::string("\x14\x03\x03\x00\x01\x01\x16\x03\x03\x00\x01", 11) + "x";
       },
       "error: tls1.2_ticket_auth too short data"},
      {"wrong trailing tag",
       [](std::string_view id) {
         std::string f = ServerFlight(id);
         // Flipping one bit of the last byte spoils the closing tag alone; the tag inside the
         // random field still matches.
         f.back() ^= 1;
         return f;
       },
       "error: tls1.2_ticket_auth hmac verifying failed"},
      {"record magic",
       [](std::string_view id) { return ServerFlight(id) + std::string("\x15\x03\x03\x00\x02", 5) + "ab"; },
       "error: tls1.2_ticket_auth incorrect magic number"},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<RecordConn>();
    auto conn = Wrap("tls1.2_ticket_auth", Base{"s.example", 443, kKey, 16, ""}, rec);
    ASSERT_TRUE(RunTask(conn->Write(Bytes(std::string("first")))).has_value());
    rec->SetInput(c.input(rec->Writes()[0].substr(44, 32)));
    EXPECT_EQ(ReadOnce(*conn, 64), c.error) << c.name;
    // A second read must report the same error again, not go on with the bytes that follow.
    EXPECT_EQ(ReadOnce(*conn, 64), c.error) << c.name;
  }
}

}  // namespace
}  // namespace harlix::transport::shadowsocksr::obfs
