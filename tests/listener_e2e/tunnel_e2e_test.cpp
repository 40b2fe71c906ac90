// Fixed-target tunnels: TCP and UDP reach the one target through the
// tunnel, replies come from the tunnel's own address, the named proxy is
// the record's special proxy, and a bad target is refused after the bind.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "Harlix/listener/tunnel/tunnel.h"
#include "tests/listener_e2e/fixture.h"
#include "tests/tunnel_e2e/trackers.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;
using tunnel::road::testing::Client;
using tunnel::road::testing::EchoServer;

TEST(FixedTargetTunnel, ForwardsTcpAndUdpToItsTarget) {
  Listeners listeners;
  EchoServer echo;
  TrackerLog trackers;
  auto t = tunnel::road::Default();
  auto tcp = listener::tunnel::Listener::New("127.0.0.1:0", echo.TcpAddr().String(), "DIRECT", t,
                                             {adapter::inbound::WithInName("fixed")});
  ASSERT_TRUE(tcp) << tcp.error().Text();
  auto udp = listener::tunnel::NewUDP("127.0.0.1:0", echo.UdpAddr().String(), "", t);
  ASSERT_TRUE(udp) << udp.error().Text();

  Client c(*netip::AddrPort::Parse((*tcp)->Address()));
  ASSERT_TRUE(c.connected());
  c.Send("through the tunnel");
  EXPECT_EQ(c.RecvN(18), "through the tunnel");
  auto tracker = trackers.Find([&](const auto& info) { return info.metadata->src_port == c.LocalPort(); }, 5s);
  ASSERT_TRUE(tracker);
  const auto& m = *tracker->Info().metadata;
  EXPECT_EQ(m.type, constant::Type::kTUNNEL);
  EXPECT_EQ(m.special_proxy, "DIRECT");
  EXPECT_EQ(m.in_name, "fixed");
  EXPECT_EQ(m.dst_port, echo.TcpAddr().port());

  // A UDP client: the echo's reply comes back from the tunnel's address.
  const auto udp_at = *netip::AddrPort::Parse((*udp)->Address());
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(udp_at.port());
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::sendto(fd, "datagram", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[64];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  ::close(fd);
  ASSERT_EQ(n, 8);
  EXPECT_EQ(std::string(buf, 8), "datagram");
  EXPECT_EQ(ntohs(from.sin_port), udp_at.port());
  (*tcp)->Close();
  (*udp)->Close();
}

TEST(FixedTargetTunnel, BadTargetsAreRefused) {
  auto t = tunnel::road::Default();
  for (const char* target : {"example.com", "example.com:70000", ""}) {
    auto tcp = listener::tunnel::Listener::New("127.0.0.1:0", target, "", t);
    ASSERT_FALSE(tcp);
    EXPECT_EQ(tcp.error().Text(), std::string("invalid target address ") + target);
    auto udp = listener::tunnel::NewUDP("127.0.0.1:0", target, "", t);
    ASSERT_FALSE(udp);
    EXPECT_EQ(udp.error().Text(), std::string("invalid target address ") + target);
  }
  // A bind failure comes before the target check.
  auto busy = listener::tunnel::Listener::New("127.0.0.1:0", "127.0.0.1:1", "", t);
  ASSERT_TRUE(busy);
  auto again = listener::tunnel::Listener::New((*busy)->Address(), "bad", "", t);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text(), "invalid target address bad");
}

}  // namespace
}  // namespace harlix::e2e
