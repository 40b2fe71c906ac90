// The machinery shared by the engine's sockets (included only by the socket
// sources, as it instantiates Asio): a socket, its closed flag, and per
// direction a deadline with the timer and the cancellation signal that end a
// pending operation when the deadline passes.
//
// Every use of the Asio socket, the timers and the signals happens under the
// connection's mutex, so Close, CloseWrite and the deadline setters act at
// once from any thread. No handler runs inside those calls (Asio never
// completes an operation from within the call that starts or cancels it), and
// handlers take the mutex only briefly and never while calling out.
//
// The Asio socket itself is closed only on its owning worker. A Close from
// any other thread marks the socket closed, releases the kernel socket at once
// (a placeholder takes over the descriptor's number) and posts the Asio close
// to the owner, which ends the pending operations there. Code on the owner
// that holds the bare number (splice, recvmsg, socket options) can then never
// reach a socket that was handed the same number meanwhile.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task.h"

namespace harlix::common::socket {

namespace asio = boost::asio;

// A descriptor open on /dev/null for the life of the process, copied over the
// number of a socket closed from outside its worker; -1 when it cannot be had.
inline int PlaceholderFd() {
  static const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd;
}

enum Direction { kReadDir = 0, kWriteDir = 1 };

template <class Socket>
struct IoCore : std::enable_shared_from_this<IoCore<Socket>> {
  // The state of one direction; all of it guarded by mu.
  struct Dir {
    TimePoint deadline = kNoDeadline;
    // Made when the direction first waits under a deadline: most
    // connections never set one, and making a timer looks its service up
    // under the loop's lock.
    std::optional<asio::steady_timer> timer;
    asio::cancellation_signal signal;
    std::uint64_t timer_gen = 0;  // tells a stale timer firing from the current one
    bool pending = false;
    bool timed_out = false;
    int immediate = 0;  // operations in a row completed at once, without the loop
  };

  // Operations in a row that may complete at once before one goes through
  // the worker's loop, which lets the worker's other tasks run.
  static constexpr int kImmediateBudget = 16;

  // On the calling worker (the next one outside the workers): the socket's
  // readiness and its timers are served by that worker's loop.
  IoCore() : IoCore(Runtime::Default().io()) {}
  explicit IoCore(asio::io_context& io) : owner(io), socket(io) {}

  asio::io_context& owner;  // the worker's loop that serves the socket
  std::mutex mu;
  Socket socket;
  // Set once, under mu; read without it where a closed socket needs no
  // more than the answer (repeated closes, the closed check).
  std::atomic<bool> closed{false};
  Event close_ran;  // set once the Asio socket is closed on the owner
  Dir dirs[2];

  bool IsClosed() const { return closed.load(std::memory_order_acquire); }

  // Closes the socket, which ends every pending operation with
  // errors::Closed(); later operations fail with it at once. A second call
  // answers errors::Closed(). From any thread the kernel socket is closed
  // when Close returns (its port is free, the peer sees the close, unless a
  // copy of the descriptor keeps it open); from outside the owner, pending
  // operations end once the owner has run the posted close.
  Error Close() {
    if (IsClosed()) return errors::Closed();
    {
      std::lock_guard lk(mu);
      if (closed) return errors::Closed();
      closed.store(true, std::memory_order_release);
      if (!owner.get_executor().running_in_this_thread()) {
        ReleaseDescriptorLocked();
        asio::post(owner, [self = this->shared_from_this()] { self->CloseOnOwner(); });
        return {};
      }
    }
    CloseOnOwner();
    return {};
  }

  // Waits until the close has run on the owner (at once after a Close made
  // there); only after Close.
  Task<bool> WaitClosed() { return close_ran.Wait(); }

  // On the owner: closes the Asio socket, which hands every pending operation
  // its operation_aborted completion, and stops the timers.
  void CloseOnOwner() {
    {
      std::lock_guard lk(mu);
      boost::system::error_code ignored;
      socket.close(ignored);
      for (auto& d : dirs) {
        if (d.timer) d.timer->cancel();
      }
    }
    close_ran.Set();
  }

  // Outside the owner: closes the kernel socket by putting the placeholder in
  // its descriptor's place, so the number stays taken until the owner closes
  // it. Without a placeholder, shutting the socket down at least ends its
  // traffic and wakes its waiters; the owner's close then frees it.
  void ReleaseDescriptorLocked() {
    if (!socket.is_open()) return;
    const int fd = socket.native_handle();
    const int placeholder = PlaceholderFd();
    if (placeholder < 0 || ::dup3(placeholder, fd, O_CLOEXEC) < 0) ::shutdown(fd, SHUT_RDWR);
  }

  Error SetDeadline(Direction d, TimePoint t) {
    std::lock_guard lk(mu);
    if (closed) return errors::Closed();
    dirs[d].deadline = t;
    if (dirs[d].pending) ArmTimerLocked(d);
    return {};
  }

  Error SetBothDeadlines(TimePoint t) {
    if (Error err = SetDeadline(kReadDir, t)) return err;
    return SetDeadline(kWriteDir, t);
  }

  // (Re)starts the timer of direction d for its current deadline, or stops it
  // when there is none. A deadline already past fires at once.
  void ArmTimerLocked(Direction d) {
    Dir& dir = dirs[d];
    std::uint64_t gen = ++dir.timer_gen;
    if (dir.deadline == kNoDeadline) {
      if (dir.timer) dir.timer->cancel();
      return;
    }
    if (!dir.timer) dir.timer.emplace(owner);
    dir.timer->expires_at(dir.deadline);
    dir.timer->async_wait([self = this->shared_from_this(), d, gen](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lk(self->mu);
      Dir& dir = self->dirs[d];
      if (gen != dir.timer_gen || !dir.pending) return;
      dir.timed_out = true;
      dir.signal.emit(asio::cancellation_type::terminal);
    });
  }

  // Tries an operation of direction d at once, on the caller's thread:
  // `attempt(fd)` returns the result, or nothing when the socket would block.
  // Nothing also when another operation of the direction is under way or the
  // budget of immediate completions is used up; the caller then goes through
  // Run. A closed socket or a passed deadline fail as in Run.
  template <class T, class Attempt>
  std::optional<Result<T>> TryNow(Direction d, int fd, Attempt attempt) {
    std::lock_guard lk(mu);
    Dir& dir = dirs[d];
    if (closed) return Result<T>(Fail(errors::Closed()));
    if (dir.deadline != kNoDeadline && dir.deadline <= Clock::now()) return Result<T>(Fail(errors::Timeout()));
    if (dir.pending || fd < 0) return std::nullopt;
    if (dir.immediate >= kImmediateBudget) {
      dir.immediate = 0;
      return std::nullopt;
    }
    std::optional<Result<T>> r = attempt(fd);
    if (r) ++dir.immediate;
    return r;
  }

  // Runs one socket operation of direction d under the direction's deadline
  // and the closed flag. `start(handler)` starts the Asio operation; its
  // handler receives (error_code, T), or (error_code) alone for
  // T = std::monostate. A closed socket fails with errors::Closed(), a passed
  // deadline with errors::Timeout(). Not a coroutine itself: the Asio
  // operation is the awaitable, so no frame holds the arguments.
  template <class T, class Start>
  Task<Result<T>> Run(Direction d, Start start) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(
        [self = this->shared_from_this(), d, start = std::move(start)](auto handler) mutable {
          self->template StartOp<T>(d, std::move(start), std::move(handler));
        },
        asio::use_awaitable);
  }

  template <class T, class Handler>
  static void Complete(Handler handler, Result<T> r) {
    auto ex = asio::get_associated_executor(handler);
    asio::dispatch(ex,
                   [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
  }

  template <class T, class Start, class Handler>
  void StartOp(Direction d, Start start, Handler handler) {
    std::unique_lock lk(mu);
    Dir& dir = dirs[d];
    if (closed) {
      lk.unlock();
      return Post<T>(std::move(handler), Fail(errors::Closed()));
    }
    if (dir.deadline != kNoDeadline && dir.deadline <= Clock::now()) {
      lk.unlock();
      return Post<T>(std::move(handler), Fail(errors::Timeout()));
    }
    dir.pending = true;
    dir.timed_out = false;
    dir.immediate = 0;
    if (dir.deadline != kNoDeadline) ArmTimerLocked(d);
    start(asio::bind_cancellation_slot(
        dir.signal.slot(),
        [ self = this->shared_from_this(), d, handler = std::move(handler) ]<class... V>(
            const boost::system::error_code& ec, V&&... value) mutable requires std::is_constructible_v<T, V&&...> {
          Result<T> r = self->template Finish<T>(d, ec);
          if (r) r.emplace(std::forward<V>(value)...);
          Complete<T>(std::move(handler), std::move(r));
        }));
  }

  // Ends the pending operation of direction d and says how it went.
  template <class T>
  Result<T> Finish(Direction d, const boost::system::error_code& ec) {
    std::lock_guard lk(mu);
    Dir& dir = dirs[d];
    dir.pending = false;
    ++dir.timer_gen;
    if (dir.timer) dir.timer->cancel();
    if (!ec) return T();
    if (closed) return Fail(errors::Closed());
    if (dir.timed_out && ec == asio::error::operation_aborted) return Fail(errors::Timeout());
    return Fail(Error::FromCode(ec));
  }

  // Completes an operation that never started; never from inside the call.
  template <class T, class Handler>
  static void Post(Handler handler, Result<T> r) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
  }
};

// Conversions between the engine's addresses and Asio's.
// Keeps a socket out of programs the process starts: a child must not hold
// the engine's listeners or connections open.
inline void SetCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Lets the socket share its address with others that ask for the same
// (SO_REUSEPORT); set before bind.
inline Error SetReusePort(int fd) {
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return Error::FromErrno(errno);
  return {};
}

inline asio::ip::address ToAsio(const netip::Addr& a) {
  if (a.Is4()) return asio::ip::make_address_v4(a.As4());
  unsigned scope = 0;
  if (!a.Zone().empty()) {
    scope = if_nametoindex(a.Zone().c_str());
    if (scope == 0) scope = static_cast<unsigned>(std::strtoul(a.Zone().c_str(), nullptr, 10));
  }
  return asio::ip::make_address_v6(a.As16(), scope);
}

inline netip::Addr FromAsio(const asio::ip::address& a) {
  if (a.is_v4()) return netip::Addr::From4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  std::string zone;
  if (v6.scope_id() != 0) {
    char name[IF_NAMESIZE];
    zone = if_indextoname(v6.scope_id(), name) ? std::string(name) : std::to_string(v6.scope_id());
  }
  return netip::Addr::From16(v6.to_bytes(), std::move(zone));
}

inline netip::AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    return netip::AddrPort(FromAsio(asio::ip::address_v4(ntohl(in.sin_addr.s_addr))), ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6.sin6_addr, b.size());
    return netip::AddrPort(FromAsio(asio::ip::address_v6(b, in6.sin6_scope_id)), ntohs(in6.sin6_port));
  }
  return {};
}

template <class Endpoint>
Endpoint ToEndpoint(const netip::AddrPort& ap) {
  return Endpoint(ToAsio(ap.addr()), ap.port());
}

template <class Endpoint>
netip::AddrPort FromEndpoint(const Endpoint& ep) {
  return netip::AddrPort(FromAsio(ep.address()), ep.port());
}

}  // namespace harlix::common::socket
