// The listen switches (fast open, multipath TCP) reach the sockets of
// listeners opened after they were set, and only those.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>

#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/component/settings/settings.h"
#include "tests/listener_e2e/fixture.h"

#ifndef IPPROTO_MPTCP
// Checks that fast open and multipath TCP are applied when a listener is opened, by reading the
// socket options back from the kernel. The test opens one listener before the switches are set and
// one after, finds their sockets by scanning this process's descriptors for the port, and compares
// the two. The switches are shared engine state, so the order of setting, opening and resetting is
// what the test measures.
#define IPPROTO_MPTCP 262
#endif

namespace harlix::e2e {
namespace {

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

// The listening sockets of this process on `port`.
std::vector<int> ListeningOn(std::uint16_t port) {
  std::vector<int> out;
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) continue;
    // Accepted connections share the listener's local port, so SO_ACCEPTCONN is what leaves just
    // the listening sockets.
    if (ntohs(sa.sin_port) == port && IntOption(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1) out.push_back(fd);
  }
  return out;
}

TEST(ListenSwitches, ApplyToListenersOpenedAfterwards) {
  std::ifstream enabled("/proc/sys/net/mptcp/enabled");
  int mptcp_on = 0;
  const bool has_mptcp = (enabled >> mptcp_on) && mptcp_on == 1;
  Listeners listeners;
  auto& before = listeners.Start(Kind::kMixed);
  EXPECT_FALSE(adapter::inbound::Tfo());
  EXPECT_FALSE(adapter::inbound::MPTCP());
  component::settings::Engine().SetTfo(true);
  component::settings::Engine().SetMPTCP(true);
  auto& after = listeners.Start(Kind::kMixed);
  // Reset before the sockets are read, so the checks show that the second listener keeps what it
  // was opened with.
  component::settings::Engine().SetTfo(false);
  component::settings::Engine().SetMPTCP(false);
  EXPECT_FALSE(adapter::inbound::MPTCP());

  const auto old_fds = ListeningOn(PortOf(before.Address()));
  const auto new_fds = ListeningOn(PortOf(after.Address()));
  // Without these the loops below would pass on empty lists.
  ASSERT_FALSE(old_fds.empty());
  ASSERT_FALSE(new_fds.empty());
  for (int fd : old_fds) {
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_FASTOPEN), 0);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
  }
  for (int fd : new_fds) {
    // The option reads back as a queue length, so the check is for above zero, not for 1.
    EXPECT_GT(IntOption(fd, IPPROTO_TCP, TCP_FASTOPEN), 0);
    if (has_mptcp) {
      EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_PROTOCOL), IPPROTO_MPTCP);
    }
  }
  // The multipath listener serves an ordinary TCP client.
  using namespace std::string_literals;
  tunnel::road::testing::EchoServer echo;
  const auto port = echo.TcpAddr().port();
  tunnel::road::testing::Client c(*netip::AddrPort::Parse(after.Address()));
  ASSERT_TRUE(c.connected());
  c.Send("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01"s +
         std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)});
  EXPECT_EQ(c.RecvN(12).substr(0, 4), "\x05\x00\x05\x00"s);
  c.Send("ping");
  EXPECT_EQ(c.RecvN(4), "ping");
}

}  // namespace
}  // namespace harlix::e2e
