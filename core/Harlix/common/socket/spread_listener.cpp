#include "Harlix/common/socket/spread_listener.h"

#include <sys/socket.h>

#include <exception>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/socket/descriptors.h"
#include "Harlix/common/socket/listen_options.h"
#include "Harlix/common/socket/tcp.h"

namespace harlix::common::socket {

struct SpreadListener::Impl {
  Serve serve;
  Mode mode = Mode::kPerWorker;
  std::vector<std::unique_ptr<TcpListener>> listeners;
  net::SocketAddr addr;
  TaskGroup loops;
  // The tasks serving accepted connections; stopping it closes them.
  TaskGroup conns;
  // A child of the group's context per worker, cancelled with it: each
  // connection registers its close with its own worker's, so connections
  // on different workers do not meet at one context's lock.
  std::vector<ContextPtr> worker_ctx;

  const ContextPtr& ClosingCtx() const {
    const int w = Runtime::CurrentWorker();
    return w >= 0 && static_cast<size_t>(w) < worker_ctx.size() ? worker_ctx[static_cast<size_t>(w)] : conns.Ctx();
  }

  static Task<void> ServeOwned(std::shared_ptr<Impl> self, std::shared_ptr<TcpConn> conn) {
    auto closing = self->ClosingCtx()->AfterFunc([conn] { conn->Close(); });
    std::exception_ptr failure;
    try {
      co_await self->serve(conn);
    } catch (...) {
      failure = std::current_exception();
    }
    closing.Stop();
    if (failure) std::rethrow_exception(failure);
  }

  static Task<void> AcceptLoop(std::shared_ptr<Impl> self, TcpListener* listener) {
    Runtime& rt = Runtime::Default();
    AcceptBackoff backoff;
    for (;;) {
      const int onto = self->mode == Mode::kHandOver ? rt.NextWorker() : -1;
      auto conn = co_await listener->Accept(onto);
      if (!conn) {
        if (self->loops.Stopped()) break;
        co_await backoff.Pause();
        continue;
      }
      backoff.Reset();
      const bool owned = onto >= 0 ? self->conns.SpawnOn(onto, ServeOwned(self, *conn), "conn")
                                   : self->conns.Spawn(ServeOwned(self, *conn), "conn");
      if (!owned) (*conn)->Close();  // drained meanwhile
    }
  }
};

Result<std::unique_ptr<SpreadListener>> SpreadListener::Listen(netip::AddrPort at, Serve serve, Mode mode,
                                                               ListenOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->serve = std::move(serve);
  impl->mode = mode;
  Runtime& rt = Runtime::Default();
  for (int i = 0; i < rt.workers(); ++i) impl->worker_ctx.push_back(Context::WithCancel(impl->conns.Ctx()).first);
  const int sockets = mode == Mode::kPerWorker ? rt.workers() : 1;
  if (mode == Mode::kPerWorker) {
    if (Error err = CheckAddressFree(at, SOCK_STREAM, options.control)) return Fail(err);
  }
  for (int i = 0; i < sockets; ++i) {
    options.reuse_port = mode == Mode::kPerWorker;
    options.worker = mode == Mode::kPerWorker ? i : rt.NextWorker();
    auto ln = TcpListener::Listen(at, options);
    if (!ln) return Fail(ln.error());
    if (i == 0) {
      impl->addr = (*ln)->Addr();
      at = impl->addr.AddrPort();  // a chosen port is shared by the others
    }
    impl->listeners.push_back(std::move(*ln));
  }
  for (auto& ln : impl->listeners) {
    impl->loops.SpawnOn(ln->Worker(), Impl::AcceptLoop(impl, ln.get()), "accept");
  }
  return std::make_unique<SpreadListener>(std::move(impl));
}

SpreadListener::SpreadListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SpreadListener::~SpreadListener() { Close(); }

net::SocketAddr SpreadListener::Addr() const { return impl_->addr; }

Error SpreadListener::Close() {
  if (impl_->loops.Stopped()) return errors::Closed();
  impl_->loops.Stop();
  for (auto& ln : impl_->listeners) ln->Close();
  return {};
}

Error SpreadListener::Drain() {
  Error err = Close();
  impl_->conns.Stop();
  return err;
}

Task<void> SpreadListener::Wait() {
  auto impl = impl_;
  co_await impl->loops.Wait();
  // A listening socket closed from outside its worker is closed by that
  // worker; only then is nothing of the listener left.
  for (auto& ln : impl->listeners) co_await ln->WaitClosed();
  if (impl->conns.Stopped()) co_await impl->conns.Wait();
}

int SpreadListener::Serving() const { return impl_->conns.Running(); }

void SpreadListener::WaitBlocking() { BlockOn(Wait()); }

}  // namespace harlix::common::socket
