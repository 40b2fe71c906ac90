// The platform dialer: opens the socket, applies keep-alive, mark, multipath,
// Fast Open, the control step and the local address, then connects.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/dialer/platform.h"
#include "Harlix/component/dialer/udp.h"

namespace harlix::component::dialer {

namespace asio = boost::asio;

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

struct WaitState {
  explicit WaitState(int fd) : desc(Runtime::Default().io(), fd) {}
  // Orders the start of the wait, its cancellation and its end, which run on
  // any of the runtime's threads; held only for non-blocking steps.
  std::mutex mu;
  asio::posix::stream_descriptor desc;
  bool cancelled = false;
  bool finished = false;
};

// Waits until a connecting socket is writable, or the context ends (which
// the caller checks).
Task<Error> WaitWritable(const ContextPtr& ctx, int fd) {
  auto st = std::make_shared<WaitState>(fd);
  // A context that ends before the wait starts still ends it: the start
  // sees `cancelled`.
  auto reg = ctx->AfterFunc([st] {
    std::lock_guard lk(st->mu);
    st->cancelled = true;
    if (st->finished) return;
    boost::system::error_code ignored;
    st->desc.cancel(ignored);
  });
  // The wait's outcome travels as an engine Error, which Asio passes through
  // as a value. The initiation captures a raw pointer (the frame keeps `st`):
  // GCC 12 destroys captured temporaries of a co_await expression twice.
  WaitState* raw = st.get();
  auto initiate = [raw](auto handler) {
    std::unique_lock lk(raw->mu);
    if (raw->cancelled) {
      raw->finished = true;
      raw->desc.release();
      lk.unlock();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(errors::Canceled()); });
      return;
    }
    raw->desc.async_wait(asio::posix::descriptor_base::wait_write,
                         [raw, handler = std::move(handler)](const boost::system::error_code& ec) mutable {
                           {
                             // The descriptor stays with the caller.
                             std::lock_guard lk(raw->mu);
                             raw->finished = true;
                             raw->desc.release();
                           }
                           // Already on a runtime thread: the waiting task
                           // goes on here rather than through another post.
                           Error e = ec ? Error::FromCode(ec) : Error();
                           auto ex = asio::get_associated_executor(handler);
                           asio::dispatch(ex, [h = std::move(handler), e]() mutable { std::move(h)(e); });
                         });
  };
  Error waited = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(std::move(initiate),
                                                                                           asio::use_awaitable);
  reg.Stop();
  co_return waited;
}

// Waits until a connecting socket has connected or failed, or the context ends.
Task<Error> WaitConnected(ContextPtr ctx, int fd, const sockaddr_storage& to, socklen_t to_len) {
  // A connect to a near peer (loopback) has often finished by now. Asking
  // again tells in one call: 0 once connected, the failure once failed
  // (taken from the socket as SO_ERROR would give it), EALREADY while the
  // handshake goes on; only then is a wait set up.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), to_len) == 0 || errno == EISCONN) {
    if (ctx->Done()) co_return ctx->Err();
    co_return Error();
  }
  if (errno != EALREADY && errno != EINPROGRESS && errno != EINTR) {
    const int failed = errno;
    if (ctx->Done()) co_return ctx->Err();
    co_return Error::FromErrno(failed);
  }
  Error waited = co_await WaitWritable(ctx, fd);
  if (ctx->Done()) co_return ctx->Err();
  if (waited) co_return waited;
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) co_return Error::FromErrno(errno);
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
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) co_return Fail(Error::FromErrno(errno));
    if (Error e = co_await WaitConnected(ctx, *fd, ss, len)) co_return Fail(e);
  }
  // The socket is ours: connected, non-blocking and close-on-exec.
  auto conn = common::socket::TcpConn::FromConnected(guard.Release(), *to);
  if (!conn) co_return Fail(conn.error());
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
