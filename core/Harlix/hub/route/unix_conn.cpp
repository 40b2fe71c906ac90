/*
 * Serves unix-domain stream sockets through Boost.Asio coroutines and presents each accepted
 * connection as a NetConn. Listen ties an acceptor to one worker's io_context, and Accept wraps
 * each new socket in a shared UnixConn whose reads and writes are bounded by its deadlines.
 * Closing a listener or a connection first flips an atomic flag, then posts the real close to the
 * socket's executor, so operations that fail because of it are reported as closed. The probe for
 * stale socket files stands apart and uses plain blocking system calls.
 */
#include "Harlix/hub/route/unix_conn.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <variant>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"

namespace harlix::hub::route {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
// With as_tuple the error code comes back as part of the result instead of being thrown, which
// Bounded relies on.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One accepted connection. Every socket operation runs on the socket's
// worker; Close from elsewhere is posted there.
class UnixConn final : public net::NetConn, public std::enable_shared_from_this<UnixConn> {
 public:
  explicit UnixConn(stream_protocol::socket sock) : sock_(std::move(sock)) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    // An empty buffer is answered before the closed check, so it yields 0 even on a closed
    // connection.
    if (buf.empty()) co_return size_t{0};
    if (closed_) co_return Fail(errors::Closed());
    auto op = sock_.async_read_some(asio::buffer(buf.data(), buf.size()), kAwait);
    auto [ec, n] = co_await Bounded(std::move(op), read_deadline_);
    // A peer's orderly end has its own error, so callers can tell it from a failure.
    if (ec == asio::error::eof) co_return Fail(errors::EndOfStream());
    if (ec) co_return Fail(Failure(ec));
    co_return n;
  }

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (closed_) co_return Fail(errors::Closed());
    // async_write goes on until the whole buffer is sent or an error occurs, so a success always
    // reports the full size. On failure the partial count is lost.
    auto op = asio::async_write(sock_, asio::buffer(buf.data(), buf.size()), kAwait);
    auto [ec, n] = co_await Bounded(std::move(op), write_deadline_);
    if (ec) co_return Fail(Failure(ec));
    co_return n;
  }

  Error Close() override {
    // The exchange lets exactly one caller do the closing; later calls get the closed error.
    if (closed_.exchange(true)) return errors::Closed();
    // The posted handler may run after the last outside reference is gone, so it holds one of its
    // own. This requires the object to be owned by a shared_ptr, as Accept arranges.
    auto self = shared_from_this();
    asio::post(sock_.get_executor(), [self] {
      error_code ignored;
      self->sock_.shutdown(stream_protocol::socket::shutdown_both, ignored);
      self->sock_.close(ignored);
    });
    return Error();
  }
  // Only the sending side is shut down and `closed_` stays false, so reads can go on.
  Error CloseWrite() override {
    auto self = shared_from_this();
    asio::post(sock_.get_executor(), [self] {
      error_code ignored;
      self->sock_.shutdown(stream_protocol::socket::shutdown_send, ignored);
    });
    return Error();
  }
  net::SocketAddr LocalAddr() const override { return net::SocketAddr::Named("unix", ""); }
  net::SocketAddr RemoteAddr() const override { return net::SocketAddr::Named("unix", "@"); }
  // Each Read or Write takes its deadline when it starts, so a new value does not affect an
  // operation already waiting.
  Error SetDeadline(TimePoint t) override {
    read_deadline_ = t;
    write_deadline_ = t;
    return Error();
  }
  Error SetReadDeadline(TimePoint t) override {
    read_deadline_ = t;
    return Error();
  }
  Error SetWriteDeadline(TimePoint t) override {
    write_deadline_ = t;
    return Error();
  }

 private:
  using Outcome = std::tuple<error_code, size_t>;

  // Runs `op` until it completes or `deadline` passes (then the operation
  // is cancelled and the outcome is a time-out).
  Task<Outcome> Bounded(asio::awaitable<Outcome> op, TimePoint deadline) {
    if (deadline == kNoDeadline) co_return co_await std::move(op);
    asio::steady_timer timer(sock_.get_executor(), deadline);
    auto wait = timer.async_wait(kAwait);
    // Neither side throws, so the first to finish wins and the other is cancelled. The operator
    // also waits for the cancelled side to end, so the caller's buffer is no longer in use on
    // return.
    auto either = co_await (std::move(op) || std::move(wait));
    if (either.index() == 0) co_return std::get<0>(either);
    co_return Outcome{asio::error::timed_out, 0};
  }

  Error Failure(const error_code& ec) {
    // Closing makes a pending operation fail with a cancellation error, so the flag is checked
    // before the code itself.
    if (closed_) return errors::Closed();
    if (ec == asio::error::timed_out) return errors::Timeout();
    return Errorf("unix: %s", ec.message());
  }

  stream_protocol::socket sock_;
  std::atomic<bool> closed_{false};
  TimePoint read_deadline_ = kNoDeadline;
  TimePoint write_deadline_ = kNoDeadline;
};

}  // namespace

struct UnixListener::Impl {
  explicit Impl(asio::io_context& io) : acceptor(io) {}
  stream_protocol::acceptor acceptor;
  std::atomic<bool> closed{false};
  int worker = 0;
};

Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path, unsigned mode) {
  Runtime& rt = Runtime::Default();
  // Outside a worker thread the current worker is negative, and the runtime picks one instead.
  const int worker = Runtime::CurrentWorker() >= 0 ? Runtime::CurrentWorker() : rt.NextWorker();
  auto impl = std::make_shared<Impl>(rt.worker(worker));
  impl->worker = worker;
  error_code ec;
  impl->acceptor.open(stream_protocol(), ec);
  if (!ec) impl->acceptor.bind(stream_protocol::endpoint(path), ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen unix %s: %s", path, ec.message()));
  if (::chmod(path.c_str(), mode) != 0) {
    // The error is built first because the cleanup calls below may change errno.
    Error err = Errorf("chmod %s: %w", path, Error::FromErrno(errno));
    impl->acceptor.close(ec);
    ::unlink(path.c_str());
    return Fail(err);
  }
  return std::make_unique<UnixListener>(std::move(impl));
}

UnixListener::UnixListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
UnixListener::~UnixListener() { Close(); }

int UnixListener::Worker() const { return impl_->worker; }

Task<Result<net::NetConnPtr>> UnixListener::Accept() {
  // This copy keeps the acceptor alive during the wait, even if the listener object is destroyed.
  auto impl = impl_;
  auto [ec, sock] = co_await impl->acceptor.async_accept(kAwait);
  // Checked before `ec`, so an accept cancelled by Close reports closed; a connection that arrived
  // just then is dropped.
  if (impl->closed) co_return Fail(errors::Closed());
  if (ec) co_return Fail(Errorf("accept unix: %s", ec.message()));
  co_return net::NetConnPtr(std::make_shared<UnixConn>(std::move(sock)));
}

Error UnixListener::Close() {
  if (impl_->closed.exchange(true)) return errors::Closed();
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  return Error();
}

bool IsStaleSocket(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the cleared structure supplies.
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only a refused connection counts as stale: a live server accepts, and a missing file fails
  // with another errno. errno is read before close can change it.
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace harlix::hub::route
