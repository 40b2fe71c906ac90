/*
 * Checks listen options by asking the kernel rather than the socket classes: the tests read
 * options back with getsockopt and find sockets by scanning the process's descriptors. Listeners
 * are opened on port 0 of loopback, and the port the kernel chose is then used to find, reach or
 * rebind them. One test covers controls that succeed and fail, one a multipath listener with a
 * plain client, and one the control message that arrives beside a datagram.
 */
#include "Harlix/common/socket/listen_options.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/spread_listener.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"

#ifndef IPPROTO_MPTCP
// Lets the test build with system headers that lack the constant.
#define IPPROTO_MPTCP 262
#endif

namespace harlix::common::socket {
namespace {

// A failed query gives -1, so checks for a positive value fail on it as well.
int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// The descriptors of this process bound to `port` with socket type `type`.
std::vector<int> SocketsOnPort(std::uint16_t port, int type) {
  // Tries descriptor numbers 3 to 4095, past the standard streams; numbers that are closed or not
  // sockets fail getsockname and are skipped. Only IPv4 sockets are counted.
  std::vector<int> out;
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    if (IntOption(fd, SOL_SOCKET, SO_TYPE) != type) continue;
    if (ss.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port) == port) out.push_back(fd);
  }
  return out;
}

TEST(ListenOptions, TheControlRunsBeforeBindOnEverySocketAndItsErrorEndsTheListen) {
  ListenOptions options;
  options.control = SetFastOpen;
  SpreadListener::Serve serve = [](std::shared_ptr<TcpConn> c) -> Task<void> {
    c->Close();
    co_return;
  };
  auto ln =
      SpreadListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"), serve, SpreadListener::Mode::kPerWorker, options);
  ASSERT_TRUE(ln) << ln.error().Text();
  const auto port = (*ln)->Addr().AddrPort().port();
  const auto fds = SocketsOnPort(port, SOCK_STREAM);
  // Per-worker mode opens one listening socket per worker, and no client connects here, so with 4
  // workers exactly 4 descriptors match.
  EXPECT_EQ(static_cast<int>(fds.size()), Runtime::Default().workers());
  // The kernel may cap the queue length it was given, so the check is for a positive value, not
  // for the one requested.
  for (int fd : fds) EXPECT_GT(IntOption(fd, IPPROTO_TCP, TCP_FASTOPEN), 0) << "fast open not set on " << fd;
  (*ln)->Close();
  (*ln)->WaitBlocking();

  // A failing control: no socket is left on the port, which binds again.
  ListenOptions failing;
  failing.control = [](int) { return Error::New("refused by the control"); };
  // The port can be reused because WaitBlocking returned only after the first listener's sockets
  // were closed.
  const auto at = netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), port);
  auto tcp = TcpListener::Listen(at, failing);
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().Text(), "refused by the control");
  auto udp = ListenUdpOnEveryWorker(at, failing);
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Text(), "refused by the control");
  EXPECT_TRUE(SocketsOnPort(port, SOCK_STREAM).empty());
  EXPECT_TRUE(SocketsOnPort(port, SOCK_DGRAM).empty());
  EXPECT_TRUE(TcpListener::Listen(at).has_value());
}

TEST(ListenOptions, MultipathListenerServesPlainTcpClients) {
  std::ifstream enabled("/proc/sys/net/mptcp/enabled");
  int on = 0;
  // A missing or unreadable setting skips the test just as a value other than 1 does.
  if (!(enabled >> on) || on != 1) GTEST_SKIP() << "the kernel has multipath TCP off";
  auto ln = TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"), {.multipath = true});
  ASSERT_TRUE(ln) << ln.error().Text();
  // A listener that fell back to plain TCP would report IPPROTO_TCP here.
  EXPECT_EQ(IntOption((*ln)->NativeHandle(), SOL_SOCKET, SO_PROTOCOL), IPPROTO_MPTCP);
  testing::RunTask([](TcpListener& l) -> Task<void> {
    // One task can dial first and accept afterwards, because the kernel completes the handshake
    // and queues the connection.
    auto dialed = co_await DialTcp(Context::Background(), l.Addr().AddrPort());
    EXPECT_TRUE(dialed) << dialed.error().Text();
    auto accepted = co_await l.Accept();
    EXPECT_TRUE(accepted) << accepted.error().Text();
  }(**ln));
}

TEST(UdpConn, ReadMsgGivesTheOriginalDestinationControlMessage) {
  ListenOptions options;
  options.control = SetRecvOriginalDst;
  auto conn = ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"), options);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto sender = ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(sender);
  testing::RunTask([](std::shared_ptr<UdpConn> from, std::shared_ptr<UdpConn> to) -> Task<void> {
    const std::string text = "hello";
    co_await from->WriteTo(std::as_bytes(std::span(text.data(), text.size())), to->LocalAddr());
    // A lost datagram then fails the test after 5 s instead of hanging it.
    to->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    std::array<std::byte, 32> buf{};
    std::array<std::byte, 128> oob{};
    auto m = co_await to->ReadMsg(buf, oob);
    EXPECT_TRUE(m) << m.error().Text();
    // ASSERT macros use a plain return, which a coroutine cannot contain, hence the explicit exit.
    if (!m) co_return;
    EXPECT_EQ(m->n, text.size());
    EXPECT_EQ(m->from.String(), from->LocalAddr().String());
    // This header exists only so that CMSG_FIRSTHDR can walk the bytes received; it gives null
    // when `oobn` is too short for a message.
    msghdr msg{};
    msg.msg_control = oob.data();
    msg.msg_controllen = m->oobn;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    EXPECT_TRUE(c && c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) << "no destination message";
    if (c) {
      sockaddr_in dst{};
      std::memcpy(&dst, CMSG_DATA(c), sizeof dst);
      // Nothing redirects the datagram, so its original destination is the receiver's own port.
      EXPECT_EQ(ntohs(dst.sin_port), to->LocalAddr().AddrPort().port());
    }
    // A deadline ends a read that waits.
    to->SetReadDeadline(Clock::now() + std::chrono::milliseconds(20));
    // No second datagram was sent, so only the new 20 ms deadline can end this read.
    auto none = co_await to->ReadMsg(buf, oob);
    EXPECT_TRUE(!none && none.error().IsTimeout());
  }(*sender, *conn));
}

}  // namespace
}  // namespace harlix::common::socket
