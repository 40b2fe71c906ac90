#include "Harlix/component/loopback/detector.h"

#include <gtest/gtest.h>

#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/iface/iface.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::loopback {
namespace {

using harlix::testing::RunTask;

netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

constant::Metadata Inbound(netip::Addr src, std::uint16_t src_port) {
  constant::Metadata m;
  m.src_ip = std::move(src);
  m.src_port = src_port;
  m.host = "example.org";
  m.dst_port = 443;
  return m;
}

// The engine dials directly to its own listener: the inbound side of that
// connection is refused while the direct connection is open.
TEST(LoopbackDetector, RefusesDirectConnectionBackToOwnListener) {
  auto d = std::make_shared<Detector>();
  auto listener = *common::socket::TcpListener::Listen(netip::AddrPort(IP("127.0.0.1"), 0));
  auto direct = RunTask(dialer::DialContext(Context::Background(), "tcp", listener->Addr().String()));
  ASSERT_TRUE(direct) << direct.error().Text();
  net::NetConnPtr recorded = d->NewConn(*direct);
  auto inbound = RunTask(listener->Accept());
  ASSERT_TRUE(inbound);
  auto peer = (*inbound)->RemoteAddr().AddrPort();

  struct Case {
    netip::Addr src;
    bool refused;
  } cases[] = {
      {peer.addr(), true},
      {IP("::ffff:" + peer.addr().String()), true},  // the mapped form matches the plain address
      {IP("127.0.0.2"), false},
  };
  for (const auto& c : cases) {
    Error e = d->CheckConn(Inbound(c.src, peer.port()));
    EXPECT_EQ(bool(e), c.refused) << c.src.String();
    if (e) {
      EXPECT_EQ(e.Text(), "reject loopback connection to: example.org:443");
      EXPECT_TRUE(e.Is(ErrRejectLoopback()));
    }
  }
  // With the inbound address known, the source must also lead to it: a
  // client that shares the port number of one of the engine's connections
  // to somewhere else is served.
  const netip::AddrPort listening = listener->Addr().AddrPort();
  // The destination counts only for inbounds that keep it as the address
  // the client reached: for a proxy inbound, a client sharing its port with
  // the engine's connection to the very destination it asks for is served.
  struct InCase {
    std::string name;
    constant::Type type;
    netip::AddrPort in;
    netip::AddrPort dst;
    bool refused;
  } in_cases[] = {
      {"came in on the listener it dialled", constant::Type::kSOCKS5, listening, {}, true},
      {"redirected to what it dialled", constant::Type::kREDIR, netip::AddrPort(IP("10.0.0.1"), 7890), listening, true},
      {"transparently sent to what it dialled", constant::Type::kTPROXY, netip::AddrPort(IP("10.0.0.1"), 7890),
       listening, true},
      {"asks a proxy inbound for what it dialled", constant::Type::kSOCKS5, netip::AddrPort(IP("10.0.0.1"), 7890),
       listening, false},
      {"came in elsewhere", constant::Type::kREDIR, netip::AddrPort(IP("10.0.0.1"), 7890),
       netip::AddrPort(IP("192.0.2.1"), 80), false},
  };
  for (const auto& c : in_cases) {
    constant::Metadata m = Inbound(peer.addr(), peer.port());
    m.type = c.type;
    m.in_ip = c.in.addr();
    m.in_port = c.in.port();
    m.dst_ip = c.dst.addr();
    if (c.dst.IsValid()) m.dst_port = c.dst.port();
    EXPECT_EQ(bool(d->CheckConn(m)), c.refused) << c.name;
  }
  recorded->Close();
  EXPECT_FALSE(d->CheckConn(Inbound(peer.addr(), peer.port())));
  (*inbound)->Close();
}

TEST(LoopbackDetector, UDPComparesPortForLocalSources) {
  auto d = std::make_shared<Detector>();
  auto pc = *common::socket::ListenUdp(netip::AddrPort(IP("127.0.0.1"), 0));
  std::uint16_t port = pc->LocalAddr().Port();
  net::NetPacketConnPtr recorded = d->NewPacketConn(pc);
  struct Case {
    netip::Addr src;
    std::uint16_t port;
    bool refused;
  } cases[] = {
      {IP("127.0.0.1"), port, true},
      {IP("127.0.0.9"), port, true},    // loopback: any address of this machine
      {IP("192.0.2.77"), port, false},  // a remote host with the same port
      {IP("127.0.0.1"), static_cast<std::uint16_t>(port + 1), false},
      {netip::Addr(), port, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(d->CheckPacketConn(Inbound(c.src, c.port))), c.refused) << c.src.String() << ":" << c.port;
  }
  recorded->Close();
  EXPECT_FALSE(d->CheckPacketConn(Inbound(IP("127.0.0.1"), port)));
}

}  // namespace
}  // namespace harlix::component::loopback
