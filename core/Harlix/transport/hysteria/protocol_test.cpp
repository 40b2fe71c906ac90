#include "Harlix/transport/hysteria/protocol.h"

#include <gtest/gtest.h>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/hysteria/test_bytes.h"

namespace harlix::transport::hysteria {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

TEST(HysteriaMessages, ClientMessagesByteForByte) {
  EXPECT_EQ(ToHex(ClientHelloBytes(12500000, 6250000, Bytes("abc"))),
            "03"
            "0000000000bebc20"
            "00000000005f5e10"
            "0003"
            "616263");
  // Empty authentication: 19 bytes, length field 0.
  EXPECT_EQ(ToHex(ClientHelloBytes(1, 2, {})), "03000000000000000100000000000000020000");
  EXPECT_EQ(ToHex(ClientRequestBytes(false, "a.b", 443)), "000003612e6201bb");
  EXPECT_EQ(ToHex(ClientRequestBytes(false, "2001:db8::1", 53)), "00000b323030313a6462383a3a310035");
  EXPECT_EQ(ToHex(ClientRequestBytes(true, "", 0)), "0100000000");
}

// Feeds `wire` into a pipe and runs `read` on the other end; what is left
// unread is returned beside the result.
template <class T>
std::pair<Result<T>, std::string> ReadFrom(std::string_view wire_hex, Task<Result<T>> (*read)(net::NetConn&)) {
  auto [a, b] = net::deadline::Pipe();
  auto wire = FromHex(wire_hex);
  auto run = [](net::NetConnPtr a, net::NetConnPtr b, std::vector<std::byte> wire,
                Task<Result<T>> (*read)(net::NetConn&)) -> Task<std::pair<Result<T>, std::string>> {
    harlix::testing::Spawn([](net::NetConnPtr a, std::vector<std::byte> wire) -> Task<void> {
      co_await net::WriteAll(*a, wire);
      a->Close();
    }(a, std::move(wire)));
    auto r = co_await read(*b);
    std::string rest;
    std::array<std::byte, 64> buf{};
    for (;;) {
      auto n = co_await b->Read(buf);
      if (!n.has_value()) break;
      rest += ToHex(std::span(buf).first(*n));
    }
    co_return std::pair(std::move(r), rest);
  };
  return harlix::testing::RunTask(run(a, b, std::move(wire), read));
}

TEST(HysteriaMessages, ServerHello) {
  struct Case {
    const char* name;
    const char* wire;
    bool ok;
    std::uint64_t send, recv;
    const char* message;
    const char* rest;
  };
  const Case cases[] = {
      {"accepted, no message", "01 0000000000bebc20 00000000005f5e10 0000 ff", true, 12500000, 6250000, "", "ff"},
      {"refused with a reason", "02 0000000000000000 0000000000000000 0005 6e6f70652e", false, 0, 0, "nope.", ""},
  };
  for (const auto& c : cases) {
    auto [r, rest] = ReadFrom<ServerHello>(c.wire, &ReadServerHello);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->ok, c.ok) << c.name;
    EXPECT_EQ(r->send_bps, c.send) << c.name;
    EXPECT_EQ(r->recv_bps, c.recv) << c.name;
    EXPECT_EQ(r->message, c.message) << c.name;
    EXPECT_EQ(rest, c.rest) << c.name;
  }
  // Cut inside the header, and inside the message.
  for (const char* wire : {"01 0000000000bebc20 0000", "01 0000000000000000 0000000000000000 0004 6162"}) {
    EXPECT_FALSE(ReadFrom<ServerHello>(wire, &ReadServerHello).first.has_value()) << wire;
  }
}

TEST(HysteriaMessages, ServerResponse) {
  // Length 0: complete after 7 bytes; what follows is the stream's payload.
  auto [ok, rest] = ReadFrom<ServerResponse>("01 0000002a 0000 48545450", &ReadServerResponse);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->udp_session_id, 42u);
  EXPECT_EQ(rest, "48545450");
  auto [refused, rest2] = ReadFrom<ServerResponse>("00 00000000 0007 626c6f636b6564", &ReadServerResponse);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->message, "blocked");
  EXPECT_FALSE(ReadFrom<ServerResponse>("01 000000", &ReadServerResponse).first.has_value());
}

TEST(HysteriaMessages, UdpMessagePackAndUnpack) {
  UdpMessage m;
  m.session_id = 0x01020304;
  m.host = "a.b";
  m.port = 53;
  const auto payload = Bytes("xyz");
  m.data = payload;
  const auto packed = m.Pack();
  EXPECT_EQ(ToHex(packed),
            "01020304"    // association
            "0003612e62"  // host
            "0035"        // port
            "0000"        // message id
            "00"          // fragment id
            "01"          // fragment count
            "0003"        // data length
            "78797a");
  EXPECT_EQ(m.HeaderSize(), 17u);
  EXPECT_EQ(m.Size(), 20u);

  auto u = Unpack(packed);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->session_id, m.session_id);
  EXPECT_EQ(u->host, "a.b");
  EXPECT_EQ(u->port, 53);
  EXPECT_EQ(u->frag_count, 1);
  EXPECT_EQ(ToHex(u->data), "78797a");
  // The data views the datagram.
  EXPECT_EQ(u->data.data(), packed.data() + 17);

  // The length one short of, or beyond, what follows; a cut header.
  const std::string kHead = "010203040003612e620035000000010003";
  for (const std::string& bad : {kHead + "78797a00", kHead + "7879"}) {
    auto r = Unpack(FromHex(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid data length") << bad;
  }
  for (size_t cut : {0u, 3u, 6u, 8u, 15u}) {
    EXPECT_FALSE(Unpack(std::span(packed).first(cut)).has_value()) << cut;
  }
}

TEST(HysteriaMessages, Fragmenting) {
  std::vector<std::byte> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7);
  UdpMessage m;
  m.session_id = 9;
  m.host = "a.b";
  m.port = 53;
  m.msg_id = 777;
  m.data = data;
  const auto frags = FragUDPMessage(m, 1200);
  ASSERT_EQ(frags.size(), 3u);
  const size_t sizes[] = {1183, 1183, 634};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frags[i].data.size(), sizes[i]);
    EXPECT_EQ(frags[i].frag_id, i);
    EXPECT_EQ(frags[i].frag_count, 3);
    EXPECT_EQ(frags[i].msg_id, 777);
    EXPECT_LE(frags[i].Size(), 1200u);
  }
  // A message that fits comes back whole.
  m.msg_id = 0;
  m.data = std::span(data).first(100);
  const auto whole = FragUDPMessage(m, 1200);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].msg_id, 0);
  EXPECT_EQ(whole[0].frag_id, 0);
  EXPECT_EQ(whole[0].frag_count, 1);
  // A header as large as the datagram cannot be fragmented.
  m.host = std::string(1200, 'h');
  EXPECT_TRUE(FragUDPMessage(m, 1200).empty());
}

TEST(HysteriaMessages, Reassembly) {
  std::vector<std::byte> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 13 + 1);
  UdpMessage m;
  m.host = "a.b";
  m.port = 53;
  m.msg_id = 5;
  m.data = data;
  const auto frags = FragUDPMessage(m, 1200);
  ASSERT_EQ(frags.size(), 3u);

  Defragger d;
  // Out of order, with a duplicate in between.
  EXPECT_FALSE(d.Feed(frags[2]));
  EXPECT_FALSE(d.Feed(frags[2]));
  EXPECT_FALSE(d.Feed(frags[0]));
  auto done = d.Feed(frags[1]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data, data);
  EXPECT_EQ(done->host, "a.b");
  // The completed group stays: a late duplicate is dropped.
  EXPECT_FALSE(d.Feed(frags[1]));

  // A fragment of another message discards the incomplete group.
  auto other = frags;
  for (auto& f : other) f.msg_id = 6;
  EXPECT_FALSE(d.Feed(other[0]));
  auto third = frags;
  for (auto& f : third) f.msg_id = 7;
  EXPECT_FALSE(d.Feed(third[0]));
  EXPECT_FALSE(d.Feed(other[1]));  // starts group 6 afresh
  EXPECT_FALSE(d.Feed(other[2]));
  EXPECT_FALSE(d.Feed(third[1]));

  // Whole messages pass; a fragment id beyond its count is dropped.
  UdpMessage whole = m;
  whole.msg_id = 0;
  whole.data = std::span(data).first(10);
  ASSERT_TRUE(d.Feed(whole));
  UdpMessage bad = frags[0];
  bad.msg_id = 99;
  bad.frag_id = 3;
  EXPECT_FALSE(d.Feed(bad));
}

TEST(HysteriaMessages, ReassemblyIsBounded) {
  // 255 fragments of 1000 bytes would make 255000: the group is abandoned
  // once it passes what a UDP payload can hold.
  std::vector<std::byte> piece(1000, std::byte{1});
  Defragger d;
  UdpMessage f;
  f.msg_id = 3;
  f.frag_count = 255;
  f.data = piece;
  for (int i = 0; i < 255; ++i) {
    f.frag_id = static_cast<std::uint8_t>(i);
    EXPECT_FALSE(d.Feed(f)) << i;
  }
}

}  // namespace
}  // namespace harlix::transport::hysteria
