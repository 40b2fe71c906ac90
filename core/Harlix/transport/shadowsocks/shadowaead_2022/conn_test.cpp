// The 2022 stream: both ends of every method, a request built by hand from
// the wire layout (with a chunk of the largest size), and what the server
// and the client refuse.
#include "Harlix/transport/shadowsocks/shadowaead_2022/conn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/shadowsocks/shadowaead_2022/test_keys.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::transport::shadowsocks::shadowaead_2022 {
namespace {

using harlix::testing::RunTask;
using shadowaead::kTagSize;
using transport::shadowsocks::testing::RecordConn;
using namespace testing;

std::vector<std::byte> Dest(const char* addr) {
  const auto a = socks5::ParseAddr(addr);
  return std::vector<std::byte>(reinterpret_cast<const std::byte*>(a.data()),
                                reinterpret_cast<const std::byte*>(a.data()) + a.size());
}

// Plain i * 7 would repeat every 256 bytes; adding i / 251 shifts it, so a lost, doubled or
// swapped block shows. Byte 0 is 0, for instance, while byte 256 is 1.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + i / 251);
  return s;
}

// Reads until `n` bytes arrived or the stream failed.
Result<std::string> ReadN(net::NetConn& c, size_t n, size_t piece = 70000) {
  std::string out;
  std::vector<std::byte> buf(piece);
  // The last Read may bring more than was asked for, so the result can be longer than `n`; callers
  // that compare the whole string thereby also catch surplus bytes. On a failure the bytes
  // gathered so far are dropped.
  while (out.size() < n) {
    auto r = RunTask(c.Read(buf));
    if (!r.has_value()) return Fail(r.error());
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  return out;
}

TEST(Conn2022, EveryMethodBothWays) {
  for (const char* method : kMethods) {
    auto cipher = Make(method);
    ASSERT_TRUE(cipher) << method;
    auto client_raw = std::make_shared<RecordConn>();
    auto client = Conn::Client(client_raw, cipher, Dest("example.org:443"));
    const std::string request = Pattern(200000);
    // 200,000 bytes are more than three chunks can carry (3 * 65,535 = 196,605), so the write has
    // to be split, yet it must report the full size.
    ASSERT_EQ(*RunTask(client->Write(transport::shadowsocks::testing::Bytes(request))), request.size()) << method;

    auto server_raw = std::make_shared<RecordConn>(client_raw->Written(), 1000);
    auto server = Conn::Server(server_raw, cipher, {});
    // The server's stream starts with the address, so it has to be taken off before the payload
    // can be compared.
    auto addr = RunTask(socks5::ReadAddr(*server));
    ASSERT_TRUE(addr.has_value()) << method << ": " << addr.error().Text();
    EXPECT_EQ(socks5::AddrString(*addr), "example.org:443");
    // At most 3,000 bytes a call, which makes at least 67 reads; what is left of an opened chunk
    // must survive from one Read to the next.
    auto got = ReadN(*server, request.size(), 3000);
    ASSERT_TRUE(got.has_value()) << method << ": " << got.error().Text();
    EXPECT_EQ(*got, request) << method;

    const std::string response = Pattern(150000);
    RunTask(server->Write(transport::shadowsocks::testing::Bytes(response)));
    // The reply goes to the client that sent the request: it still holds the salt that the
    // server's header names, and a new client would refuse it.
    client_raw->SetInput(server_raw->Written());
    auto back = ReadN(*client, response.size(), 100);
    ASSERT_TRUE(back.has_value()) << method << ": " << back.error().Text();
    EXPECT_EQ(*back, response) << method;
    std::vector<std::byte> buf(10);
    // Input that ends between chunks is a plain end of stream, not the UnexpectedEOF of a chunk
    // cut short.
    auto end = RunTask(client->Read(buf));
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().Is(ErrorKind::kEOF)) << end.error().Text();
  }
}

TEST(Conn2022, FlushSendsAPaddedRequestAndEmptyWritesSendNothing) {
  auto cipher = Make("2022-blake3-aes-128-gcm");
  auto raw = std::make_shared<RecordConn>();
  auto client = Conn::Client(raw, cipher, Dest("1.2.3.4:80"));
  // The empty write must not use up the header either: the Flush below still has the whole request
  // to send.
  EXPECT_EQ(*RunTask(client->Write({})), 0u);
  EXPECT_TRUE(raw->Writes().empty());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE asserts success.
  ASSERT_FALSE(RunTask(client->Flush()));
  ASSERT_EQ(raw->Writes().size(), 1u);
  // Salt, fixed header, and a variable header of address (7), padding
  // length (2) and 1..900 bytes of padding.
  const size_t size = raw->Writes()[0].size();
  // The 11 bytes are type (1), time (8) and length (2). With 16-byte tags the bounds come to 69
  // and 968 bytes; no payload goes along, so at least one byte of padding is required.
  EXPECT_GE(size, 16 + 11 + kTagSize + 7 + 2 + 1 + kTagSize);
  EXPECT_LE(size, 16 + 11 + kTagSize + 7 + 2 + 900 + kTagSize);
  ASSERT_FALSE(RunTask(client->Flush()));
  EXPECT_EQ(raw->Writes().size(), 1u);  // sent once

  auto server = Conn::Server(std::make_shared<RecordConn>(raw->Written()), cipher, {});
  auto addr = RunTask(socks5::ReadAddr(*server));
  ASSERT_TRUE(addr.has_value()) << addr.error().Text();
  EXPECT_EQ(socks5::AddrString(*addr), "1.2.3.4:80");
  std::vector<std::byte> buf(10);
  // The padding must not surface as data: right after the address the stream is at its end.
  auto end = RunTask(server->Read(buf));
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrorKind::kEOF));
}

// A request laid out by hand: salt, sealed type/time/length, sealed
// address/padding/payload, then one chunk of 65,535 bytes (more than a
// pooled block holds together with its length).
TEST(Conn2022, HandMadeRequestWithTheLargestChunk) {
  auto cipher = Make("2022-blake3-aes-256-gcm");
  // The salt is as long as the method's key, 32 bytes here, and leads the wire unsealed, since the
  // receiver needs it to derive the session AEAD.
  std::vector<std::uint8_t> salt(32, 0x42);
  auto aead = *cipher->SessionAead(salt);
  std::uint8_t nonce[12] = {};
  std::string wire(salt.begin(), salt.end());
  // One nonce counter runs through all sealed pieces: fixed header 0, variable header 1, chunk
  // length 2, chunk payload 3. The calls below must therefore keep the wire order.
  auto seal = [&](std::string plain) {
    std::string out(plain.size() + kTagSize, '\0');
    aead->Seal(nonce, transport::shadowsocks::testing::Bytes(plain), reinterpret_cast<std::byte*>(out.data()));
    shadowaead::Increment(nonce);
    wire += out;
  };
  const auto dest = socks5::ParseAddr("10.0.0.1:53");
  std::string var(dest.begin(), dest.end());
  // The explicit size 2 keeps the leading zero byte, at which a plain literal would end. Three
  // bytes of padding follow, then the first payload, so `var` has 7 + 2 + 3 + 5 = 17 bytes.
  var += std::string("\x00\x03", 2) + "pad" + "first";
  std::string fixed(11, '\0');
  fixed[0] = 0;
  PutU64(reinterpret_cast<std::uint8_t*>(fixed.data()) + 1, std::uint64_t(cipher->Unix()));
  // The length counts the plaintext of the variable header; its tag comes on top and is not
  // included.
  PutU16(reinterpret_cast<std::uint8_t*>(fixed.data()) + 9, std::uint16_t(var.size()));
  seal(fixed);
  seal(var);
  const std::string big = Pattern(65535);
  // 65,535 as two bytes, the largest length the field can express.
  seal("\xff\xff");
  seal(big);

  auto server = Conn::Server(std::make_shared<RecordConn>(wire, 5000), cipher, {});
  auto addr = RunTask(socks5::ReadAddr(*server));
  ASSERT_TRUE(addr.has_value()) << addr.error().Text();
  EXPECT_EQ(socks5::AddrString(*addr), "10.0.0.1:53");
  // The five bytes of "first" arrive ahead of the chunk, and "pad" must not show up between
  // address and payload.
  auto got = ReadN(*server, 5 + big.size(), 1000);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "first" + big);
}

// A response laid out by hand whose header announces an empty first
// payload (just its tag), then one ordinary chunk.
TEST(Conn2022, ClientReadsAResponseWithAnEmptyFirstPayload) {
  auto cipher = Make("2022-blake3-aes-128-gcm");
  auto raw = std::make_shared<RecordConn>();
  auto client = Conn::Client(raw, cipher, Dest("1.2.3.4:80"));
  ASSERT_FALSE(RunTask(client->Flush()));
  // The client's salt opens its request in the clear, so it can be copied from the first 16 bytes.
  const std::string request_salt = raw->Written().substr(0, 16);

  std::vector<std::uint8_t> salt(16, 0x17);
  auto aead = *cipher->SessionAead(salt);
  std::uint8_t nonce[12] = {};
  std::string wire(salt.begin(), salt.end());
  auto seal = [&](std::string plain) {
    std::string out(plain.size() + kTagSize, '\0');
    aead->Seal(nonce, transport::shadowsocks::testing::Bytes(plain), reinterpret_cast<std::byte*>(out.data()));
    shadowaead::Increment(nonce);
    wire += out;
  };
  // Type, time, the client's salt and the payload length, 27 bytes in all; the last two stay zero
  // and so announce the empty payload.
  std::string fixed(1 + 8 + 16 + 2, '\0');
  auto* f = reinterpret_cast<std::uint8_t*>(fixed.data());
  f[0] = kHeaderTypeServer;
  PutU64(f + 1, std::uint64_t(cipher->Unix()));
  std::memcpy(f + 9, request_salt.data(), 16);
  seal(fixed);
  // Even an empty payload takes a tag and a nonce. A client that skipped it would open the chunk
  // length under nonce 1 instead of 2 and fail to authenticate.
  seal("");
  seal(std::string("\x00\x04", 2));
  seal("data");
  raw->SetInput(wire);
  // ReadN goes on after a Read of 0 bytes, so the test does not depend on whether the empty
  // payload is reported as such or passed over.
  auto got = ReadN(*client, 4);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "data");
}

TEST(Conn2022, ServerRefusesWrongKeysOldRequestsAndReplays) {
  const char* method = "2022-blake3-chacha20-poly1305";
  // The bytes a client would send under cipher `c`; a cipher with a shifted clock stamps its
  // request with the shifted time.
  auto request = [&](CipherPtr c) {
    auto raw = std::make_shared<RecordConn>();
    auto client = Conn::Client(raw, c, Dest("example.org:80"));
    RunTask(client->Write(transport::shadowsocks::testing::Bytes(std::string("GET /"))));
    return raw->Written();
  };
  auto server_cipher = Make(method);
  struct Case {
    const char* name;
    std::string wire;
    const Error* want;
  };
  const Case cases[] = {
      {"wrong key", request(Make(method, {}, kOtherKey32)), &shadowaead::ErrAuthentication()},
      {"a minute behind", request(Make(method, std::chrono::seconds(-60))), &ErrBadTimestamp()},
      {"a minute ahead", request(Make(method, std::chrono::seconds(60))), &ErrBadTimestamp()},
      {"garbage", std::string(200, 'x'), &shadowaead::ErrAuthentication()},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, as the salt and the nonce counter belong to a single stream.
    auto server = Conn::Server(std::make_shared<RecordConn>(c.wire), server_cipher, {});
    auto addr = RunTask(socks5::ReadAddr(*server));
    ASSERT_FALSE(addr.has_value()) << c.name;
    EXPECT_EQ(addr.error(), *c.want) << c.name << ": " << addr.error().Text();
  }
  // Within the time limit a request is accepted, but its salt only once.
  const std::string wire = request(Make(method, std::chrono::seconds(20)));
  std::set<std::string> seen;
  // insert().second is true only for a salt not yet in the set, which is the answer that lets a
  // request through.
  auto check = [&](std::span<const std::uint8_t> s) { return seen.insert(std::string(s.begin(), s.end())).second; };
  auto first = Conn::Server(std::make_shared<RecordConn>(wire), server_cipher, check);
  EXPECT_TRUE(RunTask(socks5::ReadAddr(*first)).has_value());
  // A new Conn remembers nothing of the first; only the shared `seen` links the two, so the
  // refusal must come from the check.
  auto again = Conn::Server(std::make_shared<RecordConn>(wire), server_cipher, check);
  auto replay = RunTask(socks5::ReadAddr(*again));
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error(), shadowaead::ErrReplayedSalt());
}

TEST(Conn2022, ClientRefusesAResponseToAnotherRequest) {
  auto cipher = Make("2022-blake3-aes-128-gcm");
  // A server's reply to `request`. The address is read first because reading the header is what
  // gives the server the salt its reply must name.
  auto respond = [&](const std::string& request) {
    auto raw = std::make_shared<RecordConn>(request);
    auto server = Conn::Server(raw, cipher, {});
    EXPECT_TRUE(RunTask(socks5::ReadAddr(*server)).has_value());
    RunTask(server->Write(transport::shadowsocks::testing::Bytes(std::string("reply"))));
    return raw->Written();
  };
  // Both clients share the key and the destination, so the refusal below can only stem from their
  // different salts.
  auto a_raw = std::make_shared<RecordConn>(), b_raw = std::make_shared<RecordConn>();
  auto a = Conn::Client(a_raw, cipher, Dest("example.org:80"));
  auto b = Conn::Client(b_raw, cipher, Dest("example.org:80"));
  ASSERT_FALSE(RunTask(a->Flush()));
  ASSERT_FALSE(RunTask(b->Flush()));
  // The reply to b authenticates for a as well, since the key is the same; only the salt named in
  // its header gives it away.
  a_raw->SetInput(respond(b_raw->Written()));
  std::vector<std::byte> buf(64);
  auto r = RunTask(a->Read(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrBadRequestSalt());
  // The counterpart: the same kind of reply, handed to the client it names, is accepted.
  b_raw->SetInput(respond(b_raw->Written()));
  auto ok = RunTask(b->Read(buf));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *ok), "reply");
}

TEST(Cipher2022, KeysAreBase64OfTheMethodsSize) {
  struct Case {
    const char *method, *password, *error;
  };
  const Case cases[] = {
      {"2022-blake3-aes-128-gcm", kKey16, ""},
      {"2022-blake3-aes-256-gcm", kKey32, ""},
      {"2022-blake3-aes-256-gcm", kKey16, "bad key: need 32 bytes, got 16"},
      {"2022-blake3-chacha8-poly1305", "not base64!", "bad key: the password is not Base64"},
      {"2022-blake3-aes-128-gcm",
       "AAECAwQFBgcICQoLDA0ODw==:AAECAwQFBgcICQoLDA0ODw==", "identity headers (several keys) are not supported"},
      {"2022-blake3-aes-192-gcm", kKey32, "unknown method: 2022-blake3-aes-192-gcm"},
  };
  for (const auto& c : cases) {
    auto r = Cipher::New(c.method, c.password);
    // An empty text marks a password that must be accepted. The others are compared in full, so
    // rewording an error in Cipher::New breaks this test.
    if (*c.error == 0) {
      EXPECT_TRUE(r.has_value()) << c.method << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.method;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace harlix::transport::shadowsocks::shadowaead_2022
