// The VMess codec without a server: the derived keys v2ray accepted (pinned
// from the interoperability runs), a server's response in every security
// read back through a connection, and the XUDP and packet-addr framings.
#include <gtest/gtest.h>

#include <cstring>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/vmessclient/client.h"
#include "Harlix/transport/vmessclient/conn.h"

namespace harlix::transport::vmessclient {
namespace {

using shadowsocks::testing::RecordConn;

// The pinned keys further down hold for this user id only, so changing it breaks them.
constexpr const char* kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Two lower-case digits per byte, high half first: 0xb5 gives "b5". The pinned strings are lower
// case too and are compared as text.
template <class T>
std::string Hex(const T& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// Polls `done` on the engine's runtime for up to a second.
template <class F>
bool WaitFor(F done) {
  // At most 100 sleeps of 10 ms. The condition is tested before each sleep, so one that already
  // holds costs no time. It is called once more for the result, so it must stay true once it has
  // become true.
  for (int i = 0; i < 100 && !done(); ++i) testing::RunTask(Sleep(std::chrono::milliseconds(10)));
  return done();
}

std::string Str(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(VmessClient, SecurityNamesAndUserIds) {
  auto bad = Client::New(kId, "aes-256-gcm", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "vmess: unsupported security type: aes-256-gcm");
  EXPECT_FALSE(Client::New(kId, "AUTO", 0).has_value()) << "the adapter lowers the case, the codec does not";
  auto text = Client::New("my secret user", "auto", 0);
  ASSERT_TRUE(text.has_value());
  // Text that is no UUID is not refused: it becomes the name of a version 5 UUID, so the same text
  // gives the same user on both ends.
  EXPECT_EQ((*text)->Id(), common::utils::NewUUIDV5(common::utils::UUID{}, "my secret user"));
  EXPECT_TRUE((*text)->IsAEAD());
  auto legacy = Client::New(kId, "zero", 3);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_FALSE((*legacy)->IsAEAD());
  // The last argument of New picks the header form: 0 above gives the AEAD header, 3 gives the
  // legacy one with as many alternate ids.
  EXPECT_EQ((*legacy)->AlterIds().size(), 3u);
}

// Values of the user id above that v2ray 4.34 accepted in the
// interoperability tests (AEAD header, and legacy header with alternate ids).
constexpr const char* kAuthIdKey = "1415ba74ca8b3d041a8f583fb4116315";
constexpr const char* kSecondAlterId = "b5f0dba2-de16-aea1-087e-fdbaa0aac7a3";

TEST(VmessClient, DerivedKeysMatchWhatTheServerAccepted) {
  const auto id = common::utils::UUIDMap(kId);
  const Bytes16 cmd = CmdKeyOf(id);
  EXPECT_EQ(Hex(cmd), "b50d916ac0cec067981af8e5f38a758f");
  // This key is derived from the command key checked just above, so a mistake in CmdKeyOf fails
  // both lines, and one in the KDF fails this line alone.
  EXPECT_EQ(Hex(KDF16(cmd, {"AES Auth ID Encryption"})), kAuthIdKey);
  EXPECT_EQ(NewAlterIds(id, 2)[1].String(), kSecondAlterId);
}

// The server side of one response, made with the response keys of `conn`.
// (AEAD response header; the legacy form is covered against v2ray.)
std::string ServerResponse(const Conn& conn, Security sec, std::uint8_t option, const std::vector<std::string>& chunks,
                           bool end, bool packet = false) {
  // The keys belong to one connection, so the Conn has to exist before its response can be built,
  // and the response opens on no other connection.
  const SessionKeys& k = conn.Keys();
  std::vector<std::uint8_t> out;
  // The first byte echoes the value the request carried, which ties the response to it; the zeros
  // stand for no options and no command.
  const std::uint8_t head[4] = {k.response_v, 0, 0, 0};
  {
    // The header length, 4 in big-endian order, is sealed on its own before the header. That makes
    // 2 + 16 = 18 bytes, then 4 + 16 = 20 for the header, so the body starts at offset 38.
    const std::uint8_t len[2] = {0, 4};
    std::vector<std::uint8_t> sealed(2 + 16);
    Aead a(Aead::Kind::kAes128Gcm, KDF16(k.response_key, {"AEAD Resp Header Len Key"}));
    // The KDF yields 32 bytes and the GCM nonce takes the first 12. Length and header have their
    // own labels, so neither key nor nonce is shared between the two.
    const Bytes32 n1 = KDF(k.response_iv, {"AEAD Resp Header Len IV"});
    a.Seal(std::span(n1).first<12>(), {}, len, sealed.data());
    out.insert(out.end(), sealed.begin(), sealed.end());
    sealed.assign(4 + 16, 0);
    Aead b(Aead::Kind::kAes128Gcm, KDF16(k.response_key, {"AEAD Resp Header Key"}));
    const Bytes32 n2 = KDF(k.response_iv, {"AEAD Resp Header IV"});
    b.Seal(std::span(n2).first<12>(), {}, head, sealed.data());
    out.insert(out.end(), sealed.begin(), sealed.end());
  }
  // The chunks are sealed with the response key and IV, but the key and IV for authenticated
  // lengths come from the request side, even in this direction. Swapping them would break only the
  // case with authenticated_length set.
  ChunkSealer sealer(sec, option, k.response_key, k.response_iv, packet, KDF16(k.request_key, {"auth_len"}),
                     k.request_iv);
  for (const auto& c : chunks) {
    sealer.Seal({reinterpret_cast<const std::uint8_t*>(c.data()), c.size()}, out);
  }
  // Without the end chunk the response stays open after its last data, as from a server that may
  // still send more.
  if (end) sealer.SealEnd(out);
  return Str(out);
}

// Every body security, with and without the options that change its chunks.
struct SecurityCase {
  const char* security;
  ClientOptions options;
};
// Both the stream test and the datagram test walk this table, so a new row is checked for each of
// them.
const SecurityCase kSecurities[] = {
    {"aes-128-gcm", {}},
    {"aes-128-gcm", {.global_padding = true}},
    {"aes-128-gcm", {.global_padding = true, .authenticated_length = true}},
    {"chacha20-poly1305", {.global_padding = true}},
    {"none", {}},
    {"none", {.global_padding = true}},
};

TEST(VmessClient, ResponsesOfEverySecurityReadBack) {
  for (const auto& c : kSecurities) {
    auto client = *Client::New(kId, c.security, 0, c.options);
    auto rec = std::make_shared<RecordConn>();
    Conn conn(rec, client, kCommandTCP, net::SocketAddr("tcp", "example.org", 80));
    // The server has to frame its chunks with the options the request announced, so they are
    // worked out here from the same security and client options.
    const std::uint8_t option = RequestOption(client->security(), c.options);
    // The second chunk is larger than the read buffer: 20006 bytes in all need at least five reads
    // of 4096, which tests that the rest of an opened chunk is kept between reads.
    rec->SetInput(ServerResponse(conn, client->security(), option, {"hello ", std::string(20000, 'z')}, true));
    std::string got;
    std::vector<std::byte> buf(4096);
    while (true) {
      auto n = testing::RunTask(conn.Read(buf));
      // The end of the stream arrives as an error, not as a read of zero bytes. Any other error is
      // reported and also leaves the loop, so a broken case cannot hang the test.
      if (!n.has_value()) {
        EXPECT_TRUE(n.error().Is(errors::EndOfStream())) << c.security << ": " << n.error().Text();
        break;
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, "hello " + std::string(20000, 'z')) << c.security << " padding " << c.options.global_padding;
  }
}

// A flow's datagrams travel as chunks; the empty chunk after them ends the
// flow (v2ray sends it when it drops an idle flow) and must not go out as
// an empty datagram.
TEST(VmessClient, EndChunkEndsAFlowWithoutAnEmptyDatagram) {
  for (const auto& c : kSecurities) {
    auto client = *Client::New(kId, c.security, 0, c.options);
    auto rec = std::make_shared<RecordConn>();
    auto conn = std::make_shared<Conn>(rec, client, kCommandUDP, net::SocketAddr("udp", "192.0.2.1", 53));
    PacketConn flow(conn, net::SocketAddr("udp", "192.0.2.1", 53));
    const std::uint8_t option = RequestOption(client->security(), c.options);
    // The last argument puts the sealer in packet mode, to match the UDP command this connection
    // was made with.
    rec->SetInput(ServerResponse(*conn, client->security(), option, {"answer"}, true, true));
    std::vector<std::byte> buf(512);
    auto first = testing::RunTask(flow.ReadFrom(buf));
    ASSERT_TRUE(first.has_value()) << c.security << ": " << first.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), first->first), "answer") << c.security;
    auto end = testing::RunTask(flow.ReadFrom(buf));
    // The message reads `end->first`, which exists only when a datagram came back. gtest evaluates
    // the message only when the assertion fails, and that is just this case.
    ASSERT_FALSE(end.has_value()) << c.security << " padding " << c.options.global_padding << ": a datagram of "
                                  << end->first << " bytes";
    EXPECT_TRUE(end.error().Is(errors::EndOfStream())) << c.security << ": " << end.error().Text();
  }
}

TEST(VmessClient, AlteredChunkOrHeaderFails) {
  auto client = *Client::New(kId, "aes-128-gcm", 0);
  // Offset 3 falls in the 18 bytes of the sealed header length. Offset 40 is two bytes into the
  // body, which starts at 38 (18 + 20).
  for (size_t flip : {3u, 40u}) {  // in the response header, in the body
    auto rec = std::make_shared<RecordConn>();
    Conn conn(rec, client, kCommandTCP, net::SocketAddr("tcp", "example.org", 80));
    std::string r =
        ServerResponse(conn, client->security(), RequestOption(client->security(), {}), {std::string(100, 'a')}, false);
    // One flipped bit is enough, since the authentication tag no longer matches the data.
    r[flip] ^= 0x01;
    rec->SetInput(r);
    std::vector<std::byte> buf(256);
    auto n = testing::RunTask(conn.Read(buf));
    ASSERT_FALSE(n.has_value()) << flip;
    // The prefix shows that the codec itself refused the data, and that the read did not merely
    // run out of input.
    EXPECT_NE(n.error().Text().find("vmess: "), std::string::npos) << n.error().Text();
  }
}

TEST(VmessClient, RequestLeavesWithTheFirstWriteOnly) {
  auto client = *Client::New(kId, "aes-128-gcm", 0);
  auto rec = std::make_shared<RecordConn>();
  auto early = client->DialEarlyConn(rec, net::SocketAddr("tcp", "example.org", 80));
  // Nothing is on the wire after dialing early, so the request header can share a write with the
  // first payload.
  EXPECT_TRUE(rec->Writes().empty());
  const std::string payload = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(testing::RunTask(early->Write(std::as_bytes(std::span(payload.data(), payload.size())))));
  ASSERT_EQ(rec->Writes().size(), 1u);
  // Auth id, sealed length, nonce, sealed header, one chunk: all one write.
  EXPECT_GT(rec->Writes()[0].size(), 16u + 18 + 8 + 41 + 16 + 2 + payload.size() + 16 - 1);

  auto now = std::make_shared<RecordConn>();
  // DialConn differs from the early form: it sends the request header at once, without waiting for
  // a payload.
  auto at_once = testing::RunTask(client->DialConn(now, net::SocketAddr("tcp", "example.org", 80)));
  ASSERT_TRUE(at_once.has_value());
  EXPECT_EQ(now->Writes().size(), 1u);
}

TEST(VmessClient, HalfCloseSendsTheEndChunkAndKeepsReading) {
  auto client = *Client::New(kId, "aes-128-gcm", 0);
  auto rec = std::make_shared<RecordConn>();
  auto conn = std::make_shared<Conn>(rec, client, kCommandTCP, net::SocketAddr("tcp", "example.org", 80));
  const std::string q = "request";
  // This write carries the request header, so the end chunk looked for below is the second write,
  // at index 1.
  ASSERT_TRUE(testing::RunTask(conn->Write(std::as_bytes(std::span(q.data(), q.size())))).has_value());
  rec->SetInput(ServerResponse(*conn, client->security(), RequestOption(client->security(), {}), {"reply"}, false));
  EXPECT_FALSE(conn->CloseWrite());
  // CloseWrite is a plain call and not a task to run to its end, so the test polls for the chunk
  // instead of expecting it on return.
  EXPECT_TRUE(WaitFor([&] { return rec->Writes().size() == 2; }));
  // Masked size and the sealed empty payload: the end of the request body.
  EXPECT_EQ(rec->Writes()[1].size(), 2u + 16);
  std::vector<std::byte> buf(64);
  auto n = testing::RunTask(conn->Read(buf));
  ASSERT_TRUE(n.has_value()) << "the response still arrives";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "reply");
}

TEST(VmessClient, XUDPFramesOpenThenKeepTheSession) {
  auto rec = std::make_shared<RecordConn>();
  const std::array<std::uint8_t, 8> id = {1, 2, 3, 4, 5, 6, 7, 8};
  const net::SocketAddr dest("udp", *netip::AddrPort::Parse("127.0.0.1:53"));
  auto pc = NewXUDPConn(rec, id, dest);
  const std::string q = "query";
  const auto bytes = std::as_bytes(std::span(q.data(), q.size()));
  ASSERT_TRUE(testing::RunTask(pc->WriteTo(bytes, dest)).has_value());
  ASSERT_TRUE(
      testing::RunTask(pc->WriteTo(bytes, net::SocketAddr("udp", *netip::AddrPort::Parse("[::1]:5353")))).has_value());
  ASSERT_EQ(rec->Writes().size(), 2u);
  // The port comes first (0x0035 is 53), then type 1 and the four address bytes. The explicit
  // lengths are needed because a plain literal would stop at its first zero byte.
  const std::string port_addr = std::string("\x00\x35\x01\x7f\x00\x00\x01", 7);
  // The metadata length 0x14 is 20: 5 bytes of session, status, option and network, 7 of port and
  // address, 8 of global id.
  EXPECT_EQ(rec->Writes()[0], std::string("\x00\x14\x00\x00\x01\x01\x02", 7) + port_addr +
                                  std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + std::string("\x00\x05", 2) + q);
  // The second frame has status 2 and no global id: 5 + 2 + 1 + 16 for the IPv6 address makes 24,
  // or 0x18.
  EXPECT_EQ(rec->Writes()[1].substr(0, 7), std::string("\x00\x18\x00\x00\x02\x01\x02", 7));

  // Keep frames: one without an address (v2ray's), one with; then the end.
  std::string in = std::string("\x00\x04\x00\x00\x02\x01\x00\x02", 8) + "r1";
  in += std::string("\x00\x0c\x00\x00\x02\x01\x02\x00\x35\x01\x0a\x00\x00\x02\x00\x02", 16) + "r2";
  in += std::string("\x00\x04\x00\x00\x03\x00", 6);
  rec->SetInput(in);
  std::vector<std::byte> buf(64);
  auto r1 = testing::RunTask(pc->ReadFrom(buf));
  ASSERT_TRUE(r1.has_value());
  // A frame without an address counts as coming from the destination the flow was opened with.
  EXPECT_EQ(r1->second, dest);
  auto r2 = testing::RunTask(pc->ReadFrom(buf));
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->second.String(), "10.0.0.2:53");
  auto end = testing::RunTask(pc->ReadFrom(buf));
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(errors::EndOfStream()));
}

// A flow that records datagrams and answers with queued ones.
class FakeFlow final : public net::NetPacketConn {
 public:
  // Takes the oldest reply without waiting. A test has to queue one first and pass a buffer that
  // holds it.
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    const std::string d = replies.front();
    replies.erase(replies.begin());
    std::memcpy(buf.data(), d.data(), d.size());
    co_return std::pair{d.size(), net::SocketAddr()};
  }
  // The address argument is dropped, so what the test finds about a destination must be in the
  // recorded bytes.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr&) override {
    sent.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  Error Close() override { return {}; }
  net::SocketAddr LocalAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  std::vector<std::string> sent, replies;
};

TEST(VmessClient, PacketAddrCarriesEachDatagramsAddress) {
  auto flow = std::make_shared<FakeFlow>();
  auto pc = NewPacketAddrConn(flow);
  const std::string q = "q";
  const auto bytes = std::as_bytes(std::span(q.data(), q.size()));
  ASSERT_TRUE(testing::RunTask(pc->WriteTo(bytes, net::SocketAddr("udp", *netip::AddrPort::Parse("1.2.3.4:53")))));
  ASSERT_TRUE(testing::RunTask(pc->WriteTo(bytes, net::SocketAddr("udp", *netip::AddrPort::Parse("[::1]:53")))));
  auto name = testing::RunTask(pc->WriteTo(bytes, net::SocketAddr("udp", "example.org", 53)));
  EXPECT_FALSE(name.has_value()) << "names cannot be carried";
  // The refused name left nothing in the flow: just the two IP datagrams were recorded.
  ASSERT_EQ(flow->sent.size(), 2u);
  // The type leads and the port follows the address, the reverse of the XUDP order. The escape
  // \x35 ends at q because q is no hex digit.
  EXPECT_EQ(flow->sent[0], std::string("\x01\x01\x02\x03\x04\x00\x35q", 8));
  EXPECT_EQ(flow->sent[1].substr(0, 1), "\x02");
  // Type, 16 address bytes, port and the one-byte payload: 20 bytes. IPv6 is type 2 here but type
  // 3 in XUDP frames.
  EXPECT_EQ(flow->sent[1].size(), 1u + 16 + 2 + 1);
  // 0x01bb is port 443. "answer" is a separate literal because its first letter is a hex digit and
  // would extend the escape.
  flow->replies = {std::string("\x01\x09\x09\x09\x09\x01\xbb", 7) + "answer"};
  std::vector<std::byte> buf(64);
  auto r = testing::RunTask(pc->ReadFrom(buf));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->second.String(), "9.9.9.9:443");
  // The 7 address bytes are stripped, so the caller sees only the payload and its length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->first), "answer");
}

}  // namespace
}  // namespace harlix::transport::vmessclient
