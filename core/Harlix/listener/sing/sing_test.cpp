// The bridge: which destinations are special, how a datagram flow reaches
// the tunnel and what replies get once it has ended, and the UDP-over-TCP
// request it reads.
#include "Harlix/listener/sing/sing.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/shadowsocks/uot/uot.h"

namespace harlix::listener::sing {
namespace {

namespace uot = transport::shadowsocks::uot;
using transport::shadowsocks::testing::RecordConn;

class KeepTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::NetConnPtr conn, constant::MetadataPtr m) override {
    tcp.push_back(m);
    conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    packets.emplace_back(std::move(packet), std::move(m));
  }
  constant::NatTable& NatTable() override { std::abort(); }
  std::vector<constant::MetadataPtr> tcp;
  std::vector<std::pair<constant::UDPPacketPtr, constant::MetadataPtr>> packets;
};

TEST(Bridge, SpecialDomainsAreExact) {
  EXPECT_TRUE(IsSpecialFqdn("sp.udp-over-tcp.arpa"));
  EXPECT_TRUE(IsSpecialFqdn("sp.v2.udp-over-tcp.arpa"));
  EXPECT_TRUE(IsSpecialFqdn("v1.mux.cool"));
  EXPECT_FALSE(IsSpecialFqdn("SP.UDP-OVER-TCP.ARPA"));
  EXPECT_FALSE(IsSpecialFqdn("udp-over-tcp.arpa"));
}

std::string Datagram(const net::SocketAddr& to, const std::string& payload) {
  auto a = uot::EncodeAddr(to);
  std::string s(a.begin(), a.end());
  s += char(payload.size() >> 8);
  s += char(payload.size() & 0xff);
  return s + payload;
}

TEST(Bridge, FlowPacketsShareOneKeyAndRepliesAfterTheEndAreRefused) {
  auto tunnel = std::make_shared<KeepTunnel>();
  auto h = *ListenerHandler::New({tunnel, constant::Type::kSHADOWSOCKS, {}, {}, {}});
  const net::SocketAddr dns("udp", *netip::AddrPort::Parse("127.0.0.1:53"));
  const net::SocketAddr name("udp", "example.org", 443);
  auto stream = std::make_shared<RecordConn>(Datagram(dns, "q1") + Datagram(name, "q2"));
  auto pc = std::make_shared<uot::Conn>(stream, std::nullopt, false);
  AddrRecord rec{"shadowsocks", net::SocketAddr("tcp", *netip::AddrPort::Parse("[::ffff:10.0.0.1]:5000")), {}};
  EXPECT_FALSE(testing::RunTask(h->NewPacketConnection(pc, rec)));  // ends quietly at the end of the stream

  ASSERT_EQ(tunnel->packets.size(), 2u);
  const auto& [p1, m1] = tunnel->packets[0];
  const auto& [p2, m2] = tunnel->packets[1];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p1->Data().data()), p1->Data().size()), "q1");
  EXPECT_EQ(p1->LocalAddr().String(), p2->LocalAddr().String());
  EXPECT_EQ(m1->dst_port, 53);
  EXPECT_EQ(m2->host, "example.org");
  EXPECT_EQ(m1->src_ip.String(), "10.0.0.1");  // mapped address unmapped
  EXPECT_EQ(m1->type, constant::Type::kSHADOWSOCKS);

  const std::string reply = "a1";
  auto w = testing::RunTask(p1->WriteBack(std::as_bytes(std::span(reply.data(), 2)), dns));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "writeBack to closed connection");
  auto none = testing::RunTask(p1->WriteBack(std::as_bytes(std::span(reply.data(), 2)), {}));
  EXPECT_EQ(none.error().Text(), "address is invalid");
}

TEST(Bridge, UdpOverTcpVersionTwoRequestCutShort) {
  auto tunnel = std::make_shared<KeepTunnel>();
  auto h = *ListenerHandler::New({tunnel, constant::Type::kSHADOWSOCKS, {}, {}, {}});
  auto stream = std::make_shared<RecordConn>(std::string("\x00\x00\x7f", 3));
  AddrRecord rec{"shadowsocks", {}, net::SocketAddr("tcp", std::string(uot::kMagicAddressV2), 443)};
  Error e = testing::RunTask(h->ParseSpecialFqdn(stream, rec, {}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("read UoT request", 0), 0u) << e.Text();
  EXPECT_EQ(
      testing::RunTask(h->ParseSpecialFqdn(stream, AddrRecord{"x", {}, net::SocketAddr("tcp", "a.b", 1)}, {})).Text(),
      "not special fqdn");
}

TEST(Uot, ClientAndServerRoundTripBothVersions) {
  for (bool v2 : {false, true}) {
    const net::SocketAddr dest("udp", *netip::AddrPort::Parse("[2001:db8::1]:53"));
    auto wire = std::make_shared<RecordConn>();
    std::optional<uot::Request> req;
    if (v2) req = uot::Request{false, dest};
    uot::Conn client(wire, req, true);
    const std::string q = "query";
    ASSERT_TRUE(testing::RunTask(client.WriteTo(std::as_bytes(std::span(q.data(), q.size())), dest)).has_value());
    auto in = std::make_shared<RecordConn>(wire->Written());
    std::optional<uot::Request> got;
    if (v2) {
      auto r = testing::RunTask(uot::ReadRequest(*in));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->destination, dest);
      got = *r;
    }
    uot::Conn server(in, got, false);
    std::vector<std::byte> buf(100);
    auto r = testing::RunTask(server.ReadFrom(buf));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->first), q);
    EXPECT_EQ(r->second, dest);
  }
}

}  // namespace
}  // namespace harlix::listener::sing
