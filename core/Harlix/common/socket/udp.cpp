/*
 * Implements UDP sockets over Asio, each tied to one runtime worker. ListenUdp opens, configures
 * and binds the socket, and ListenUdpOnEveryWorker repeats that per worker on one shared address.
 * Reads and writes go through the IoCore base with a direction, which also picks the deadline that
 * applies. Every read or write takes its own reference to the Impl, so the socket state outlives
 * the UdpConn while one is pending.
 */
#include "Harlix/common/socket/udp.h"

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/io_core.h"

namespace harlix::common::socket {

using udp = asio::ip::udp;

struct UdpConn::Impl : IoCore<udp::socket> {
  using IoCore::IoCore;
  // Copied from the socket after a successful bind, -1 until then.
  int fd = -1;
  int worker = 0;
  // Read back after the bind, so it holds the real port when 0 was asked for; WriteTo also checks
  // its address family.
  net::SocketAddr local;
};

UdpConn::UdpConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpConn::~UdpConn() { impl_->Close(); }

// Each step runs only while `ec` is clear, so the first failure is the one returned at the end. An
// early return drops the only reference to the Impl, and the socket goes with it.
Result<std::shared_ptr<UdpConn>> ListenUdp(netip::AddrPort at, ListenOptions options) {
  const int worker = WorkerOrCurrent(options.worker);
  auto impl = std::make_shared<UdpConn::Impl>(Runtime::Default().worker(worker));
  impl->worker = worker;
  auto ep = ToEndpoint<udp::endpoint>(at);
  boost::system::error_code ec;
  auto& s = impl->socket;
  s.open(ep.protocol(), ec);
  if (!ec) SetCloseOnExec(s.native_handle());
  if (!ec && options.reuse_port) {
    if (Error err = SetReusePort(s.native_handle())) return Fail(err);
  }
  // Must come before bind. It lets a socket on [::] take IPv4 traffic too, while one on a specific
  // address such as ::1 is left alone.
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec && options.control) {
    if (Error err = options.control(s.native_handle())) return Fail(err);
  }
  if (!ec) s.bind(ep, ec);
  if (!ec) impl->local = net::SocketAddr("udp", FromEndpoint(s.local_endpoint(ec)));
  if (ec) return Fail(Error::FromCode(ec));
  impl->fd = s.native_handle();
  return std::make_shared<UdpConn>(std::move(impl));
}

Task<Result<std::pair<size_t, net::SocketAddr>>> UdpConn::ReadFrom(std::span<std::byte> buf) {
  auto impl = impl_;
  // Asio fills in the sender when the receive completes, so the endpoint is shared with the
  // operation; `buf` must likewise stay valid until then.
  auto from = std::make_shared<udp::endpoint>();
  auto start = [impl, buf, from](auto handler) {
    impl->socket.async_receive_from(asio::buffer(buf.data(), buf.size()), *from, std::move(handler));
  };
  auto n = co_await impl->Run<size_t>(kReadDir, std::move(start));
  if (!n) co_return Fail(n.error());
  co_return std::pair{*n, net::SocketAddr("udp", FromEndpoint(*from))};
}

Task<Result<UdpConn::Msg>> UdpConn::ReadMsg(std::span<std::byte> buf, std::span<std::byte> oob) {
  auto impl = impl_;
  for (;;) {
    // Rebuilt on each round because recvmsg overwrites the name and control lengths.
    sockaddr_storage from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = oob.empty() ? nullptr : oob.data();
    msg.msg_controllen = oob.size();
    auto now = impl->TryNow<Msg>(kReadDir, impl->fd, [&](int fd) -> std::optional<Result<Msg>> {
      const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      // Zero is an empty datagram, not an end of stream. By now msg_controllen holds the length of
      // the control data received.
      if (n >= 0)
        return Result<Msg>(Msg{static_cast<size_t>(n), msg.msg_controllen, net::SocketAddr("udp", FromSockaddr(from))});
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
      return Result<Msg>(Fail(Error::FromErrno(errno)));
    });
    if (now) co_return std::move(*now);
    // Wait until a datagram is there (or the deadline, or Close), then try again.
    auto start = [impl](auto handler) { impl->socket.async_wait(udp::socket::wait_read, std::move(handler)); };
    auto ready = co_await impl->Run<std::monostate>(kReadDir, std::move(start));
    if (!ready) co_return Fail(ready.error());
  }
}

Task<Result<size_t>> UdpConn::WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) {
  if (!addr.AddrPort().IsValid()) co_return Fail(Error::New("invalid address " + addr.String(), ErrorKind::kInvalid));
  auto impl = impl_;
  auto to = ToEndpoint<udp::endpoint>(addr.AddrPort());
  if (to.address().is_v4() && impl->local.AddrPort().addr().Is6()) {
    to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  }
  auto start = [impl, buf, to](auto handler) {
    impl->socket.async_send_to(asio::buffer(buf.data(), buf.size()), to, std::move(handler));
  };
  co_return co_await impl->Run<size_t>(kWriteDir, std::move(start));
}

Error UdpConn::Close() { return impl_->Close(); }

net::SocketAddr UdpConn::LocalAddr() const { return impl_->local; }

Error UdpConn::SetDeadline(TimePoint t) { return impl_->SetBothDeadlines(t); }
Error UdpConn::SetReadDeadline(TimePoint t) { return impl_->SetDeadline(kReadDir, t); }
Error UdpConn::SetWriteDeadline(TimePoint t) { return impl_->SetDeadline(kWriteDir, t); }

int UdpConn::NativeHandle() const { return impl_->fd; }
int UdpConn::Worker() const { return impl_->worker; }

Result<std::vector<std::shared_ptr<UdpConn>>> ListenUdpOnEveryWorker(netip::AddrPort at, ListenOptions options) {
  // Checked before reuse_port is set, since with that option a bind can succeed beside another
  // socket that set it too.
  if (Error err = CheckAddressFree(at, SOCK_DGRAM, options.control)) return Fail(err);
  std::vector<std::shared_ptr<UdpConn>> out;
  const int workers = Runtime::Default().workers();
  options.reuse_port = true;
  for (int w = 0; w < workers; ++w) {
    options.worker = w;
    auto conn = ListenUdp(at, options);
    if (!conn) {
      // All or nothing: one failure closes the sockets already bound.
      for (const auto& c : out) c->Close();
      return Fail(conn.error());
    }
    if (w == 0) at = (*conn)->LocalAddr().AddrPort();  // a chosen port is shared by the rest
    out.push_back(std::move(*conn));
  }
  return out;
}

}  // namespace harlix::common::socket
