// VLESS framing on recorded streams: the request header with the first
// payload, add-ons, the multiplexed form, the response header, and the
// length-prefixed datagrams.
#include "Harlix/transport/vless/vless.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"

namespace harlix::transport::vless {
namespace {

using shadowsocks::testing::RecordConn;

constexpr const char* kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A view, not a copy. With a literal as argument the temporary string lives until the end of the
// full expression, which is long enough as RunTask finishes within it.
std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The name goes behind a one-byte length, so `host` may have at most 255 characters.
DstAddr Domain(const std::string& host, std::uint16_t port) {
  DstAddr d;
  d.addr_type = kAtypDomainName;
  d.addr.push_back(static_cast<std::uint8_t>(host.size()));
  for (char ch : host) d.addr.push_back(static_cast<std::uint8_t>(ch));
  d.port = port;
  return d;
}

std::string IdBytes() {
  const auto id = common::utils::UUIDMap(kId);
  return std::string(reinterpret_cast<const char*>(id.bytes.data()), 16);
}

TEST(VlessFraming, FirstWriteCarriesTheHeaderThenWritesPassStraight) {
  auto rec = std::make_shared<RecordConn>();
  Conn c(rec, common::utils::UUIDMap(kId), std::nullopt, Domain("example.org", 443));
  EXPECT_TRUE(c.NeedHandshake());
  EXPECT_FALSE(c.WriterReplaceable());
  ASSERT_TRUE(testing::RunTask(c.Write(B("GET"))).has_value());
  ASSERT_TRUE(testing::RunTask(c.Write(B("more"))).has_value());
  ASSERT_EQ(rec->Writes().size(), 2u);
  // Version 0, the id, no add-ons, command 1, port 01 bb (443), address type 2 and length 0x0b for
  // the 11 letters. The host is a literal of its own because the escape \x0b would otherwise
  // swallow the "e" as a further hex digit.
  const std::string want =
      std::string(1, '\0') + IdBytes() + std::string(1, '\0') + "\x01\x01\xbb\x02\x0b" + "example.org" + "GET";
  EXPECT_EQ(rec->Writes()[0], want);
  EXPECT_EQ(rec->Writes()[1], "more");
  EXPECT_FALSE(c.NeedHandshake());
  EXPECT_TRUE(c.WriterReplaceable());
}

TEST(VlessFraming, EmptyFirstWriteSendsTheHeaderAlone) {
  auto rec = std::make_shared<RecordConn>();
  DstAddr d = Domain("a.b", 80);
  // With both flags set the multiplexed form must win, so neither the UDP command nor the address
  // may show up below.
  d.udp = true;
  d.mux = true;
  Conn c(rec, common::utils::UUIDMap(kId), Addons{.flow = std::string(kXRV)}, d);
  auto n = testing::RunTask(c.Write({}));
  ASSERT_TRUE(n.has_value());
  // The caller wrote nothing, so the count is 0 although the header went out.
  EXPECT_EQ(*n, 0u);
  ASSERT_EQ(rec->Writes().size(), 1u);
  // Add-ons of 18 bytes, then only the command 3: no port, no address.
  const std::string want = std::string(1, '\0') + IdBytes() + "\x12\x0a\x10" + std::string(kXRV) + "\x03";
  EXPECT_EQ(rec->Writes()[0], want);
}

TEST(VlessFraming, ResponseHeaderIsCheckedAndItsAddonsSkipped) {
  // The explicit length 5 keeps the leading zero byte, where a plain literal would end. Version 0
  // and length 3 are followed by three bytes to skip, so the first Read must begin at "data".
  auto ok = std::make_shared<RecordConn>(std::string("\x00\x03\xaa\xbb\xcc", 5) + "data");
  Conn c(ok, common::utils::UUIDMap(kId), std::nullopt, Domain("x", 1));
  std::vector<std::byte> buf(64);
  auto n = testing::RunTask(c.Read(buf));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "data");
  EXPECT_TRUE(c.ReaderReplaceable());

  // Version 1 is refused before anything behind the header is looked at. The literal is split
  // since "da" would be read as part of the hex escape.
  Conn bad(std::make_shared<RecordConn>(std::string("\x01\x00"
                                                    "data",
                                                    6)),
           common::utils::UUIDMap(kId), std::nullopt, Domain("x", 1));
  auto e = testing::RunTask(bad.Read(buf));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "unexpected response version");
}

TEST(VlessFraming, DatagramsAreLengthPrefixedAndShortBuffersRefused) {
  // 00 c8 announces 200 bytes, twice what the buffer of the ReadFrom below can hold.
  auto rec = std::make_shared<RecordConn>(std::string("\x00\xc8", 2) + std::string(200, 'q'));
  const net::SocketAddr remote("udp", *netip::AddrPort::Parse("127.0.0.1:53"));
  PacketConn pc(rec, remote);
  ASSERT_TRUE(testing::RunTask(pc.WriteTo(B("hello"), net::SocketAddr())).has_value());
  // Five bytes of text behind 00 05. The address given to WriteTo is a default one and has no
  // effect on what is sent.
  EXPECT_EQ(rec->Written(), std::string("\x00\x05hello", 7));
  std::vector<std::byte> small(100);
  auto r = testing::RunTask(pc.ReadFrom(small));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "short buffer");

  PacketConn whole(std::make_shared<RecordConn>(std::string("\x00\x03"
                                                            "abc",
                                                            5)),
                   remote);
  auto w = testing::RunTask(whole.WaitReadFrom());
  ASSERT_FALSE(w.err);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data.data()), w.data.size()), "abc");
  EXPECT_EQ(w.addr, remote);
  // Comes after the checks because it returns the block that `w.data` points into.
  w.put();
}

TEST(VlessFraming, OnlyTheExactVisionFlowSelectsVisionAndNotAUUIDIsMapped) {
  // The flow begins with the Vision name but goes on, so the StreamConn below must succeed with
  // the plain stream even on a connection without TLS.
  auto longer = Client::New("not a uuid", Addons{.flow = "xtls-rprx-vision-udp443"});
  ASSERT_TRUE(longer.has_value());
  // A text that is no UUID does not fail; it becomes the version-5 UUID of the text under a
  // default-constructed namespace.
  EXPECT_EQ((*longer)->Id(), common::utils::NewUUIDV5(common::utils::UUID{}, "not a uuid"));
  EXPECT_TRUE((*longer)->StreamConn(std::make_shared<RecordConn>(), Domain("x", 1)).has_value());
  // Vision needs the outer TLS beneath the stream.
  auto vision = Client::New(kId, Addons{.flow = std::string(kXRV)});
  // The exact flow reaches VisionConn::New, which finds no TLS in the RecordConn, and StreamConn
  // passes its error on.
  auto r = (*vision)->StreamConn(std::make_shared<RecordConn>(), Domain("x", 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
}

}  // namespace
}  // namespace harlix::transport::vless
