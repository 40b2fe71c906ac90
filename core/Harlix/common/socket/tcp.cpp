#include "Harlix/common/socket/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <mutex>
#include <optional>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/descriptors.h"
#include "Harlix/common/socket/io_core.h"

namespace harlix::common::socket {

using tcp = asio::ip::tcp;

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

// Every TCP connection the engine makes or accepts sends small writes at
// once: a proxy's records are small and latency-bound (a handshake flight, a
// request header), and with Nagle a second small record would wait for the
// peer's delayed ACK (about 40 ms on Linux). Set once, where the connection
// is created; a descriptor that is not TCP (a socket pair) ignores it.
namespace {
void SetNoDelay(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
}  // namespace

// Asio's stream socket, told two things the engine knows of its descriptor,
// which spares three system calls per connection: the descriptor is
// non-blocking from the start (Asio would switch it with FIONBIO before the
// first wait), and until DuplicateHandle no copy of it exists, so closing it
// needs no EPOLL_CTL_DEL (the kernel drops the registration with the last
// reference to the socket; with a copy alive it would stay, which is why
// Asio removes it itself from descriptors it did not open).
class StreamSocket : public tcp::socket {
 public:
  using tcp::socket::basic_stream_socket;
  // After assign: the descriptor is non-blocking; `sole`: this is its only
  // number.
  void KnownNonBlocking(bool sole) {
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state |= ops::internal_non_blocking;
    if (sole) state &= ~ops::possible_dup;
  }
  // A copy of the descriptor is about to be made.
  void MayBeCopied() { impl_.get_implementation().state_ |= asio::detail::socket_ops::possible_dup; }
};

struct TcpConn::Impl : IoCore<StreamSocket> {
  using IoCore::IoCore;
  int fd = -1;
  net::SocketAddr remote;
  // The local end is looked up on first use (most connections never ask),
  // or at Close at the latest, while the descriptor is still open. Once
  // known it never changes: `local_known` lets later readers (the inbound's
  // record, the loop-back detector, the close) skip the lock.
  std::mutex local_mu;
  std::optional<net::SocketAddr> local;
  std::atomic<bool> local_known{false};
  std::byte peek_byte{};  // the target of WaitData's peek

  // Adopts a connected, non-blocking, close-on-exec socket whose remote end
  // is known; `sole`: the engine made it and holds no other number of it.
  Error Adopt(int native, const netip::AddrPort& to, bool sole) {
    boost::system::error_code ec;
    socket.assign(to.addr().Is4() ? tcp::v4() : tcp::v6(), native, ec);
    if (ec) return Error::FromCode(ec);
    socket.KnownNonBlocking(sole);
    fd = native;
    SetNoDelay(fd);
    remote = net::SocketAddr("tcp", to);
    return {};
  }

  net::SocketAddr Local() {
    if (local_known.load(std::memory_order_acquire)) return *local;
    std::lock_guard lk(local_mu);
    if (!local) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
      local = net::SocketAddr("tcp", FromSockaddr(ss));
      local_known.store(true, std::memory_order_release);
    }
    return *local;
  }

  Error CloseConn() {
    if (!IsClosed()) Local();
    return Close();
  }
};

TcpConn::TcpConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpConn::~TcpConn() { impl_->CloseConn(); }

Result<std::shared_ptr<TcpConn>> TcpConn::FromFd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Fail(Error::FromErrno(errno));
  int type = 0;
  socklen_t type_len = sizeof(type);
  ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len);
  if ((ss.ss_family != AF_INET && ss.ss_family != AF_INET6) || type != SOCK_STREAM) {
    return Fail(Error::New("not a TCP socket", ErrorKind::kInvalid));
  }
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return Fail(Error::FromErrno(errno));
  SetCloseOnExec(fd);
  // Every engine socket is non-blocking from the start: the relay moves
  // bytes through copies of the descriptor, which share the flag.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) {
    return Fail(Error::FromErrno(errno));
  }
  auto impl = std::make_shared<Impl>();
  // The caller may keep other numbers of the socket.
  if (Error err = impl->Adopt(fd, FromSockaddr(peer), false)) return Fail(err);
  return std::make_shared<TcpConn>(std::move(impl));
}

Result<std::shared_ptr<TcpConn>> TcpConn::FromConnected(int fd, const netip::AddrPort& remote) {
  auto impl = std::make_shared<Impl>();
  if (Error err = impl->Adopt(fd, remote, true)) {
    ::close(fd);
    return Fail(err);
  }
  return std::make_shared<TcpConn>(std::move(impl));
}

namespace {
// The outcome of a non-blocking socket call: nothing when it would block.
std::optional<Result<size_t>> Immediate(ssize_t n, bool zero_is_end) {
  if (n > 0 || (n == 0 && !zero_is_end)) return static_cast<size_t>(n);
  if (n == 0) return Result<size_t>(Fail(errors::EndOfStream()));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  return Result<size_t>(Fail(Error::FromErrno(errno)));
}
}  // namespace

Task<Result<size_t>> TcpConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) {
    if (impl_->IsClosed()) co_return Fail(errors::Closed());
    co_return 0;
  }
  // Bytes already waiting are taken at once, without a trip through the loop.
  auto now = impl_->TryNow<size_t>(
      kReadDir, impl_->fd, [buf](int fd) { return Immediate(::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT), true); });
  if (now) co_return std::move(*now);
  auto impl = impl_;
  auto start = [impl, buf](auto handler) {
    impl->socket.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
  };
  co_return co_await impl->Run<size_t>(kReadDir, std::move(start));
}

Task<Result<size_t>> TcpConn::Write(std::span<const std::byte> buf) {
  if (buf.empty()) {
    if (impl_->IsClosed()) co_return Fail(errors::Closed());
    co_return 0;
  }
  // What the socket takes at once is sent at once; the rest waits for room.
  auto now = impl_->TryNow<size_t>(kWriteDir, impl_->fd, [buf](int fd) {
    return Immediate(::send(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL), false);
  });
  size_t sent = 0;
  if (now) {
    if (!*now) co_return std::move(*now);
    sent = **now;
    if (sent == buf.size()) co_return sent;
  }
  auto rest = buf.subspan(sent);
  auto impl = impl_;
  auto start = [impl, rest](auto handler) {
    asio::async_write(impl->socket, asio::buffer(rest.data(), rest.size()), std::move(handler));
  };
  auto r = co_await impl->Run<size_t>(kWriteDir, std::move(start));
  if (!r) co_return r;
  co_return sent + *r;
}

Task<Error> TcpConn::WaitReadable() {
  auto impl = impl_;
  auto start = [impl](auto handler) { impl->socket.async_wait(asio::ip::tcp::socket::wait_read, std::move(handler)); };
  auto r = co_await impl->Run<std::monostate>(kReadDir, std::move(start));
  co_return r ? Error() : r.error();
}

Task<Error> TcpConn::WaitWritable() {
  auto impl = impl_;
  auto start = [impl](auto handler) { impl->socket.async_wait(asio::ip::tcp::socket::wait_write, std::move(handler)); };
  auto r = co_await impl->Run<std::monostate>(kWriteDir, std::move(start));
  co_return r ? Error() : r.error();
}

Task<Result<bool>> TcpConn::WaitData(bool known_empty) {
  if (!known_empty) {
    auto now = impl_->TryNow<size_t>(kReadDir, impl_->fd, [this](int fd) {
      return Immediate(::recv(fd, &impl_->peek_byte, 1, MSG_PEEK | MSG_DONTWAIT), true);
    });
    if (now) {
      if (*now) co_return true;
      if (now->error().Is(errors::EndOfStream())) co_return false;
      co_return Fail(now->error());
    }
  }
  auto impl = impl_;
  // A one-byte peek: tried at once, and otherwise woken by the readiness the
  // socket is registered for anyway, so waiting costs no extra system call.
  auto start = [impl](auto handler) {
    impl->socket.async_receive(asio::buffer(&impl->peek_byte, 1), tcp::socket::message_peek, std::move(handler));
  };
  auto r = co_await impl->Run<size_t>(kReadDir, std::move(start));
  if (r) co_return true;
  if (r.error().Is(errors::EndOfStream())) co_return false;
  co_return Fail(r.error());
}

Error TcpConn::Close() { return impl_->CloseConn(); }

Error TcpConn::CloseWrite() {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return errors::Closed();
  boost::system::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
  return Error::FromCode(ec);
}

net::SocketAddr TcpConn::LocalAddr() const { return impl_->Local(); }
net::SocketAddr TcpConn::RemoteAddr() const { return impl_->remote; }

Error TcpConn::SetDeadline(TimePoint t) { return impl_->SetBothDeadlines(t); }
Error TcpConn::SetReadDeadline(TimePoint t) { return impl_->SetDeadline(kReadDir, t); }
Error TcpConn::SetWriteDeadline(TimePoint t) { return impl_->SetDeadline(kWriteDir, t); }

int TcpConn::NativeHandle() const { return impl_->fd; }

int TcpConn::DuplicateHandle() {
  // Under the mutex: a concurrent Close must not let the number be reused.
  std::lock_guard lk(impl_->mu);
  if (impl_->closed || impl_->fd < 0) return -1;
  impl_->socket.MayBeCopied();
  return ::fcntl(impl_->fd, F_DUPFD_CLOEXEC, 0);
}

Task<Result<std::shared_ptr<TcpConn>>> DialTcp(ContextPtr ctx, netip::AddrPort to) {
  if (ctx->Done()) co_return Fail(ctx->Err());
  auto impl = std::make_shared<TcpConn::Impl>();
  // Cancelling the context closes the socket, which ends the connect.
  auto reg = ctx->AfterFunc([impl] { impl->Close(); });
  auto ep = ToEndpoint<tcp::endpoint>(to);
  auto start = [impl, ep](auto handler) { impl->socket.async_connect(ep, std::move(handler)); };
  auto done = co_await impl->Run<std::monostate>(kWriteDir, std::move(start));
  // An empty registration (a context that is never done) also answers false.
  bool cancelled = !reg.Stop() && ctx->Done();
  if (cancelled) co_return Fail(ctx->Err() ? ctx->Err() : errors::Canceled());
  if (!done) co_return Fail(done.error());
  impl->fd = impl->socket.native_handle();
  SetCloseOnExec(impl->fd);
  SetNoDelay(impl->fd);
  impl->remote = net::SocketAddr("tcp", to);
  co_return std::make_shared<TcpConn>(std::move(impl));
}

struct TcpListener::Impl : IoCore<tcp::acceptor> {
  using IoCore::IoCore;
  int fd = -1;
  int worker = 0;
  net::SocketAddr addr;
  // The local end of every accepted connection when the kernel gives them
  // all the same one: a listener bound to one address, not transparent (a
  // transparent socket accepts at the clients' own destinations). Spares a
  // getsockname per connection that asks.
  std::optional<net::SocketAddr> accepted_local;
};

namespace {
bool IsTransparent(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  if (::getsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, &len) == 0 && on) return true;
  on = 0;
  len = sizeof on;
  return ::getsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, &len) == 0 && on;
}
}  // namespace

TcpListener::TcpListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpListener::~TcpListener() { impl_->Close(); }

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(netip::AddrPort at, ListenOptions options) {
  const int worker = WorkerOrCurrent(options.worker);
  auto impl = std::make_shared<Impl>(Runtime::Default().worker(worker));
  impl->worker = worker;
  auto ep = ToEndpoint<tcp::endpoint>(at);
  boost::system::error_code ec;
  auto& a = impl->socket;
  const int mptcp = options.multipath ? ::socket(ep.data()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP) : -1;
  if (mptcp >= 0) {
    a.assign(ep.protocol(), mptcp, ec);
    if (ec) ::close(mptcp);
  } else {
    a.open(ep.protocol(), ec);  // also when the kernel has no multipath TCP
  }
  if (!ec) SetCloseOnExec(a.native_handle());
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && options.reuse_port) {
    if (Error err = SetReusePort(a.native_handle())) return Fail(err);
  }
  if (!ec && options.control) {
    if (Error err = options.control(a.native_handle())) return Fail(err);
  }
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) a.non_blocking(true, ec);
  if (!ec) impl->addr = net::SocketAddr("tcp", FromEndpoint(a.local_endpoint(ec)));
  if (ec) return Fail(Error::FromCode(ec));
  impl->fd = a.native_handle();
  if (!impl->addr.AddrPort().addr().IsUnspecified() && !IsTransparent(impl->fd)) impl->accepted_local = impl->addr;
  return std::make_unique<TcpListener>(std::move(impl));
}

Task<Result<std::shared_ptr<TcpConn>>> TcpListener::Accept(int onto) {
  auto impl = impl_;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = -1;
    {
      // Under the mutex: a concurrent Close must not let the number be reused.
      std::lock_guard lk(impl->mu);
      if (impl->closed) co_return Fail(errors::Closed());
      fd = ::accept4(impl->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (fd >= 0 && InDescriptorReserve(fd)) {
      // Closed at once, so the client hears an end rather than waiting in
      // the backlog, and the reserve stays for the engine's own use.
      ::close(fd);
      continue;
    }
    if (fd >= 0) {
      // The accepted socket belongs to the serving worker's loop from the start.
      auto conn = std::make_shared<TcpConn::Impl>(Runtime::Default().worker(WorkerOrCurrent(onto)));
      if (Error err = conn->Adopt(fd, FromSockaddr(peer), true)) {
        ::close(fd);
        co_return Fail(err);
      }
      conn->local = impl->accepted_local;
      conn->local_known.store(conn->local.has_value(), std::memory_order_relaxed);  // before the connection is shared
      co_return std::make_shared<TcpConn>(std::move(conn));
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return Fail(Error::FromErrno(err));
    auto start = [impl](auto handler) { impl->socket.async_wait(tcp::acceptor::wait_read, std::move(handler)); };
    auto ready = co_await impl->Run<std::monostate>(kReadDir, std::move(start));
    if (!ready) co_return Fail(ready.error());
  }
}

int TcpListener::Worker() const { return impl_->worker; }

Error TcpListener::Close() { return impl_->Close(); }

Task<void> TcpListener::WaitClosed() {
  auto impl = impl_;
  co_await impl->WaitClosed();
}

net::SocketAddr TcpListener::Addr() const { return impl_->addr; }

int TcpListener::NativeHandle() const { return impl_->fd; }

}  // namespace harlix::common::socket
