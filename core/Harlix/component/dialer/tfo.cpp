/*
 * Provides a connection that puts off dialing until the first Write, so that the first bytes can
 * travel with the connection request. That Write hands its buffer to DialEarly, stores the
 * resulting connection and wakes readers, which wait on an event until then. Later calls go
 * straight to the real connection. One context, created with the object, bounds both the dial and
 * the wait, and Close cancels it.
 */
#include "Harlix/component/dialer/tfo.h"

#include <atomic>
#include <mutex>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/sync.h"

namespace harlix::component::dialer {

namespace {

// Counted from construction, not from the first write: if that write comes after 2 seconds, 3
// remain for the dial.
constexpr auto kTFODialTimeout = std::chrono::seconds(5);

class tfoConn final : public net::NetConn, public net::ConnDecorator, public net::HandshakeAware {
 public:
  tfoConn(PlatformDialer d, std::string network, std::string address)
      : dialer_(std::move(d)), network_(std::move(network)), address_(std::move(address)) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kTFODialTimeout);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  // Releases the timeout context even if Close was not called.
  ~tfoConn() override { cancel_(); }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (IsClosed()) co_return Fail(errors::ClosedPipe());
    NetConnPtr conn = Real();
    if (!conn) {
      // Ends without a connection when the context expires or is cancelled, which yields an
      // unexpected EOF.
      if (!co_await dialed_.Wait(kNoDeadline, ctx_.get())) co_return Fail(errors::UnexpectedEOF());
      // Close may have run while this reader slept, so the flag is checked again.
      if (IsClosed()) co_return Fail(errors::ClosedPipe());
      conn = Real();
    }
    co_return co_await conn->Read(buf);
  }

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (IsClosed()) co_return Fail(errors::ClosedPipe());
    if (NetConnPtr conn = Real()) co_return co_await conn->Write(buf);
    // The buffer goes out as part of the dial, so it must not be written again afterwards.
    auto r = co_await dialer_.DialEarly(ctx_, network_, address_, buf);
    if (!r) co_return Fail(r.error());
    {
      std::lock_guard lk(mu_);
      // Close may have run during the dial and found no connection to close. Checking under the
      // same lock that stores `conn_` ensures one side closes it.
      if (closed_) {
        (*r)->Close();
        co_return Fail(errors::ClosedPipe());
      }
      conn_ = *r;
      upstream_ = *r;
      upstream_set_.store(true, std::memory_order_release);
    }
    // The connection is stored before waiting readers are woken.
    dialed_.Set();
    co_return buf.size();
  }

  Error Close() override {
    NetConnPtr conn;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      // Copied under the lock and closed after it is released, so the mutex is not held during the
      // real Close.
      conn = conn_;
    }
    // Wakes readers still waiting for the dial and cancels the context a running dial was given.
    cancel_();
    if (conn) return conn->Close();
    return {};
  }

  net::SocketAddr LocalAddr() const override {
    NetConnPtr conn = Real();
    // Before the dial there is no socket to ask, so a zero address stands in.
    return conn ? conn->LocalAddr() : net::SocketAddr("tcp", netip::AddrPort());
  }
  net::SocketAddr RemoteAddr() const override {
    NetConnPtr conn = Real();
    return conn ? conn->RemoteAddr() : net::SocketAddr("tcp", netip::AddrPort());
  }
  Error SetDeadline(TimePoint t) override {
    if (Error e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override {
    NetConnPtr conn = Real();
    return conn ? conn->SetReadDeadline(t) : Error();
  }
  Error SetWriteDeadline(TimePoint t) override {
    NetConnPtr conn = Real();
    return conn ? conn->SetWriteDeadline(t) : Error();
  }

  // The real connection once dialed, else null. `upstream_` is written once,
  // before the flag that publishes it, so a copier on another thread can read
  // it through the returned reference while no lock is held.
  const net::NetConnPtr& Upstream() const override {
    static const NetConnPtr kNone;
    return upstream_set_.load(std::memory_order_acquire) ? upstream_ : kNone;
  }
  // While no real connection exists, callers must keep going through this wrapper, since its Write
  // is what dials.
  bool ReaderReplaceable() const override { return Real() != nullptr; }
  bool WriterReplaceable() const override { return Real() != nullptr; }
  // Until the first write the connection request is still to be sent.
  bool NeedHandshake() const override { return Real() == nullptr; }

 private:
  using NetConnPtr = net::NetConnPtr;
  NetConnPtr Real() const {
    std::lock_guard lk(mu_);
    return conn_;
  }
  bool IsClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  PlatformDialer dialer_;
  const std::string network_, address_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  // Guarded by `mu_`, as is `closed_`; once set it is not cleared, so calls after Close still
  // reach the real connection's own methods.
  NetConnPtr conn_;
  NetConnPtr upstream_;  // written once, then published by `upstream_set_`
  std::atomic<bool> upstream_set_{false};
  bool closed_ = false;
  Event dialed_;
};

}  // namespace

net::NetConnPtr dialTFO(PlatformDialer d, std::string network, std::string address) {
  return std::make_shared<tfoConn>(std::move(d), std::move(network), std::move(address));
}

}  // namespace harlix::component::dialer
