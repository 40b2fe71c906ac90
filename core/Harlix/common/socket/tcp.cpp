#include "Harlix/common/socket/tcp.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "Harlix/common/socket/io_core.h"

namespace harlix::common::socket {

using tcp = asio::ip::tcp;

struct TcpConn::Impl : IoCore<tcp::socket> {
  using IoCore::IoCore;
  int fd = -1;
  net::SocketAddr local, remote;

  // Records what stays fixed for the connection's life: descriptor and ends.
  Error Connected() {
    boost::system::error_code ec;
    auto l = socket.local_endpoint(ec);
    if (ec) return Error::FromCode(ec);
    auto r = socket.remote_endpoint(ec);
    if (ec) return Error::FromCode(ec);
    fd = socket.native_handle();
    SetCloseOnExec(fd);
    local = net::SocketAddr("tcp", FromEndpoint(l));
    remote = net::SocketAddr("tcp", FromEndpoint(r));
    return {};
  }
};

TcpConn::TcpConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpConn::~TcpConn() { impl_->Close(); }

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
  auto impl = std::make_shared<Impl>();
  boost::system::error_code ec;
  impl->socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return Fail(Error::FromCode(ec));
  if (Error err = impl->Connected()) return Fail(err);
  return std::make_shared<TcpConn>(std::move(impl));
}

Task<Result<size_t>> TcpConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) {
    if (impl_->IsClosed()) co_return Fail(errors::Closed());
    co_return 0;
  }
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
  auto impl = impl_;
  auto start = [impl, buf](auto handler) {
    asio::async_write(impl->socket, asio::buffer(buf.data(), buf.size()), std::move(handler));
  };
  co_return co_await impl->Run<size_t>(kWriteDir, std::move(start));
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

Error TcpConn::Close() { return impl_->Close(); }

Error TcpConn::CloseWrite() {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return errors::Closed();
  boost::system::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
  return Error::FromCode(ec);
}

net::SocketAddr TcpConn::LocalAddr() const { return impl_->local; }
net::SocketAddr TcpConn::RemoteAddr() const { return impl_->remote; }

Error TcpConn::SetDeadline(TimePoint t) { return impl_->SetBothDeadlines(t); }
Error TcpConn::SetReadDeadline(TimePoint t) { return impl_->SetDeadline(kReadDir, t); }
Error TcpConn::SetWriteDeadline(TimePoint t) { return impl_->SetDeadline(kWriteDir, t); }

int TcpConn::NativeHandle() const { return impl_->fd; }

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
  if (Error err = impl->Connected()) co_return Fail(err);
  co_return std::make_shared<TcpConn>(std::move(impl));
}

struct TcpListener::Impl : IoCore<tcp::acceptor> {
  using IoCore::IoCore;
  int fd = -1;
  net::SocketAddr addr;
};

TcpListener::TcpListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpListener::~TcpListener() { impl_->Close(); }

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(netip::AddrPort at) {
  auto impl = std::make_shared<Impl>();
  auto ep = ToEndpoint<tcp::endpoint>(at);
  boost::system::error_code ec;
  auto& a = impl->socket;
  a.open(ep.protocol(), ec);
  if (!ec) SetCloseOnExec(a.native_handle());
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->addr = net::SocketAddr("tcp", FromEndpoint(a.local_endpoint(ec)));
  if (ec) return Fail(Error::FromCode(ec));
  impl->fd = a.native_handle();
  return std::make_unique<TcpListener>(std::move(impl));
}

Task<Result<std::shared_ptr<TcpConn>>> TcpListener::Accept() {
  auto impl = impl_;
  auto conn = std::make_shared<TcpConn::Impl>();
  auto start = [impl, conn](auto handler) { impl->socket.async_accept(conn->socket, std::move(handler)); };
  auto accepted = co_await impl->Run<std::monostate>(kReadDir, std::move(start));
  if (!accepted) co_return Fail(accepted.error());
  if (Error err = conn->Connected()) co_return Fail(err);
  co_return std::make_shared<TcpConn>(std::move(conn));
}

Error TcpListener::Close() { return impl_->Close(); }

net::SocketAddr TcpListener::Addr() const { return impl_->addr; }

int TcpListener::NativeHandle() const { return impl_->fd; }

}  // namespace harlix::common::socket
