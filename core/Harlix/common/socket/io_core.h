// The machinery shared by the engine's sockets (included only by the socket
// sources, as it instantiates Asio): a socket on its own strand, the closed
// flag, and per direction a deadline with the timer and the cancellation
// signal that end a pending operation when the deadline passes.
//
// Every use of the Asio socket, the timers and the signals happens on the
// strand. Close and the deadline setters may come from any thread: they
// update the state under the mutex and hand the rest to the strand.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <net/if.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <mutex>
#include <type_traits>
#include <variant>
#include <utility>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task.h"

namespace harlix::common::socket {

namespace asio = boost::asio;

enum Direction { kReadDir = 0, kWriteDir = 1 };

using Strand = asio::strand<asio::io_context::executor_type>;

template <class Socket>
struct IoCore : std::enable_shared_from_this<IoCore<Socket>> {
  struct Dir {
    explicit Dir(const Strand& s) : timer(s) {}
    TimePoint deadline = kNoDeadline;  // guarded by mu
    // The rest only on the strand.
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    std::uint64_t timer_gen = 0;
    bool pending = false;
    bool timed_out = false;
  };

  template <class... Args>
  explicit IoCore(Args&&... args)
      : strand(asio::make_strand(Runtime::Default().io())),
        socket(strand, std::forward<Args>(args)...),
        dirs{Dir(strand), Dir(strand)} {}

  Strand strand;
  Socket socket;
  std::mutex mu;
  bool closed = false;  // guarded by mu
  Dir dirs[2];

  bool IsClosed() {
    std::lock_guard lk(mu);
    return closed;
  }

  // Marks the socket closed and closes it on the strand, which ends every
  // pending operation. A second call answers errors::Closed().
  Error Close() {
    {
      std::lock_guard lk(mu);
      if (closed) return errors::Closed();
      closed = true;
    }
    asio::dispatch(strand, [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      self->socket.close(ignored);
      for (auto& d : self->dirs) d.timer.cancel();
    });
    return {};
  }

  Error SetDeadline(Direction d, TimePoint t) {
    {
      std::lock_guard lk(mu);
      if (closed) return errors::Closed();
      dirs[d].deadline = t;
    }
    asio::dispatch(strand, [self = this->shared_from_this(), d] {
      if (self->dirs[d].pending) self->ArmTimer(d);
    });
    return {};
  }

  Error SetBothDeadlines(TimePoint t) {
    if (Error err = SetDeadline(kReadDir, t)) return err;
    return SetDeadline(kWriteDir, t);
  }

  // On the strand: (re)starts the timer of direction d for its current
  // deadline, or stops it when there is none. A firing that a later arming
  // replaced is recognised by its generation and ignored.
  void ArmTimer(Direction d) {
    Dir& dir = dirs[d];
    TimePoint deadline;
    {
      std::lock_guard lk(mu);
      deadline = dir.deadline;
    }
    std::uint64_t gen = ++dir.timer_gen;
    if (deadline == kNoDeadline) {
      dir.timer.cancel();
      return;
    }
    dir.timer.expires_at(deadline);
    dir.timer.async_wait(
        asio::bind_executor(strand, [self = this->shared_from_this(), d, gen](const boost::system::error_code& ec) {
          Dir& dir = self->dirs[d];
          if (ec || gen != dir.timer_gen || !dir.pending) return;
          dir.timed_out = true;
          dir.signal.emit(asio::cancellation_type::terminal);
        }));
  }

  // Runs one socket operation of direction d on the strand, under the
  // direction's deadline and the closed flag. `start(handler)` starts the Asio
  // operation; its handler receives (error_code, T), or (error_code) alone for
  // T = std::monostate. A closed socket fails with errors::Closed(), a passed
  // deadline with errors::Timeout().
  // Not a coroutine itself: the Asio operation is the awaitable, so no frame
  // holds the arguments.
  template <class T, class Start>
  Task<Result<T>> Run(Direction d, Start start) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(
        [self = this->shared_from_this(), d, start = std::move(start)](auto handler) mutable {
          asio::dispatch(self->strand, [self, d, start = std::move(start), handler = std::move(handler)]() mutable {
            self->template StartOnStrand<T>(d, std::move(start), std::move(handler));
          });
        },
        asio::use_awaitable);
  }

  template <class T, class Handler>
  static void Complete(Handler handler, Result<T> r) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
  }

  template <class T, class Start, class Handler>
  void StartOnStrand(Direction d, Start start, Handler handler) {
    Dir& dir = dirs[d];
    TimePoint deadline;
    bool is_closed;
    {
      std::lock_guard lk(mu);
      is_closed = closed;
      deadline = dir.deadline;
    }
    if (is_closed) return Complete<T>(std::move(handler), Fail(errors::Closed()));
    if (deadline != kNoDeadline && deadline <= Clock::now()) {
      return Complete<T>(std::move(handler), Fail(errors::Timeout()));
    }
    dir.pending = true;
    dir.timed_out = false;
    if (deadline != kNoDeadline) ArmTimer(d);
    start(asio::bind_cancellation_slot(
        dir.signal.slot(),
        asio::bind_executor(strand, [self = this->shared_from_this(), d, handler = std::move(handler)]<class... V>(
                                        const boost::system::error_code& ec, V&&... value) mutable
                                        requires std::is_constructible_v<T, V&&...> {
          Dir& dir = self->dirs[d];
          dir.pending = false;
          ++dir.timer_gen;
          dir.timer.cancel();
          if (!ec) return Complete<T>(std::move(handler), T(std::forward<V>(value)...));
          if (self->IsClosed()) return Complete<T>(std::move(handler), Fail(errors::Closed()));
          if (dir.timed_out && ec == asio::error::operation_aborted) {
            return Complete<T>(std::move(handler), Fail(errors::Timeout()));
          }
          Complete<T>(std::move(handler), Fail(Error::FromCode(ec)));
        })));
  }
};

// Conversions between the engine's addresses and Asio's.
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

template <class Endpoint>
Endpoint ToEndpoint(const netip::AddrPort& ap) {
  return Endpoint(ToAsio(ap.addr()), ap.port());
}

template <class Endpoint>
netip::AddrPort FromEndpoint(const Endpoint& ep) {
  return netip::AddrPort(FromAsio(ep.address()), ep.port());
}

}  // namespace harlix::common::socket
