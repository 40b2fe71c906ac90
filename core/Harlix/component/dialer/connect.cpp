// The platform dialer: opens the socket, applies keep-alive, mark, multipath,
// Fast Open, the control step and the local address, then connects.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/dialer/platform.h"
#include "Harlix/component/dialer/udp.h"

namespace harlix::component::dialer {

namespace {

#ifndef IPPROTO_MPTCP
constexpr int IPPROTO_MPTCP = 262;
#endif
#ifndef TCP_FASTOPEN_CONNECT
constexpr int TCP_FASTOPEN_CONNECT = 30;
#endif

// Closes the descriptor unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Waits until the connecting socket inside `conn` has connected or failed,
// or the context ends. The socket was registered with the worker's loop when
// the connection adopted it, which reports a connect that finished before
// then as well; its outcome is then read once with SO_ERROR (no second
// connect to ask).
Task<Error> WaitConnected(const ContextPtr& ctx, const std::shared_ptr<common::socket::TcpConn>& conn) {
  // Cancelling the context closes the socket, which ends the wait.
  auto reg = ctx->AfterFunc([conn] { conn->Close(); });
  Error waited = co_await conn->WaitWritable();
  reg.Stop();
  if (ctx->Done()) co_return ctx->Err();
  if (waited) co_return waited;
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(conn->NativeHandle(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
    co_return Error::FromErrno(errno);
  }
  if (so_error != 0) co_return Error::FromErrno(so_error);
  co_return Error();
}

// A TCP socket of the family of `to` with every setting applied, not yet connected.
Result<int> OpenSocket(const PlatformDialer& d, const std::string& network, const std::string& address,
                       const netip::AddrPort& to, bool fast_open) {
  int family = to.addr().Is4() ? AF_INET : AF_INET6;
  int type = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int fd = -1;
  if (d.MultipathTCP) {
    fd = ::socket(family, type, IPPROTO_MPTCP);
  }
  // Without multipath support in the kernel the dial goes on as plain TCP.
  if (fd < 0) fd = ::socket(family, type, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  FdGuard guard{fd};
  if (d.KeepAlive) {
    if (Error e = keepalive::ApplyToSocket(fd, *d.KeepAlive)) return Fail(e);
  }
  if (auto mark = RoutingMarkOption(kThisPlatform, d.RoutingMark)) {
    if (Error e = SetSockOpt(fd, *mark)) return Fail(e);
  }
  if (d.Control) {
    // The step sees the network with the family of the socket, as "tcp4" or "tcp6".
    if (Error e = d.Control(FamilyNetwork(network, to), address, fd)) return Fail(e);
  }
  if (d.LocalAddr) {
    sockaddr_storage ss;
    socklen_t len = ToSockaddr(*d.LocalAddr, &ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail(Error::FromErrno(errno));
  }
  if (fast_open) {
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one) != 0) {
      return Fail(Error::FromErrno(errno));
    }
  }
  return guard.Release();
}

Task<Result<net::NetConnPtr>> Dial(const PlatformDialer& d, ContextPtr ctx, std::string network, std::string address,
                                   std::span<const std::byte> early, bool fast_open) {
  if (ctx->Done()) co_return Fail(ctx->Err());
  auto to = netip::AddrPort::Parse(address);
  if (!to) co_return Fail(to.error());
  if (network.starts_with("udp")) co_return DialUDP(d, network, address, *to);
  if (!network.starts_with("tcp")) co_return Fail(Errorf("dial %s: unknown network", network));
  auto fd = OpenSocket(d, network, address, *to, fast_open);
  if (!fd) co_return Fail(fd.error());
  FdGuard guard{*fd};
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(*to, &ss);
  bool connecting = false;
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) co_return Fail(Error::FromErrno(errno));
    connecting = true;
  }
  // The socket is ours (non-blocking and close-on-exec), connected or on its
  // way; the connection takes it now so that the wait below is its own.
  auto conn = common::socket::TcpConn::FromConnected(guard.Release(), *to);
  if (!conn) co_return Fail(conn.error());
  if (connecting) {
    if (Error e = co_await WaitConnected(ctx, *conn)) {
      (*conn)->Close();
      co_return Fail(e);
    }
  }
  net::NetConnPtr out = *conn;
  if (!early.empty()) {
    auto n = co_await out->Write(early);
    if (!n) {
      out->Close();
      co_return Fail(n.error());
    }
  }
  co_return out;
}

}  // namespace

Task<Result<net::NetConnPtr>> PlatformDialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  co_return co_await Dial(*this, std::move(ctx), std::move(network), std::move(address), {}, false);
}

Task<Result<net::NetConnPtr>> PlatformDialer::DialEarly(ContextPtr ctx, std::string network, std::string address,
                                                        std::span<const std::byte> early_data) {
  co_return co_await Dial(*this, std::move(ctx), std::move(network), std::move(address), early_data, true);
}

}  // namespace harlix::component::dialer
