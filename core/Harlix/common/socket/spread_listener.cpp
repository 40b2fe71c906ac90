#include "Harlix/common/socket/spread_listener.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/socket/descriptors.h"
#include "Harlix/common/socket/listen_options.h"
#include "Harlix/common/socket/tcp.h"

namespace harlix::common::socket {

namespace {

// The program the kernel runs on a connection's first segment to choose the
// listening socket of a per-worker group (its result is the index of the
// socket, in the order the sockets joined, which is the order of the
// workers). A client on this machine (a loopback source: 127.0.0.0/8 or ::1)
// goes to the worker held to the processor that handles the segment, which
// on loopback is the client's own: the client and its proxy connection then
// meet on one processor, with no wake-up of another one, and one client's
// connections keep to one worker whose caches hold them. Any other client,
// and a processor that no worker is held to, get an index out of range, on
// which the kernel falls back to its hash of addresses and ports (the spread
// that remote clients arriving on one network queue need). `first_worker_of`
// pairs each processor with the first worker held to it.
std::vector<sock_filter> LoopbackSteering(const std::vector<std::pair<int, int>>& first_worker_of) {
  constexpr std::uint32_t kHash = 0xffffffff;  // out of range: the kernel's hash
  const auto net = [](std::uint32_t off) { return static_cast<std::uint32_t>(SKF_NET_OFF) + off; };
  // Jumps name their targets by index; the kernel counts from the next one.
  constexpr int kToHash = 15, kToCpu = 16;
  std::vector<sock_filter> p;
  const auto stmt = [&](std::uint16_t code, std::uint32_t k) { p.push_back({code, 0, 0, k}); };
  const auto jeq = [&](std::uint32_t k, int to_true, int to_false) {
    const int next = static_cast<int>(p.size()) + 1;
    p.push_back({BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint8_t>(to_true - next),
                 static_cast<std::uint8_t>(to_false - next), k});
  };
  stmt(BPF_LD | BPF_B | BPF_ABS, net(0));           // 0: the IP version, in the high nibble
  stmt(BPF_ALU | BPF_RSH | BPF_K, 4);               // 1
  jeq(4, 3, 6);                                     // 2
  stmt(BPF_LD | BPF_W | BPF_ABS, net(12));          // 3: the IPv4 source
  stmt(BPF_ALU | BPF_RSH | BPF_K, 24);              // 4
  jeq(127, kToCpu, kToHash);                        // 5
  jeq(6, 7, kToHash);                               // 6
  for (std::uint32_t word = 0; word < 4; ++word) {  // 7-14: the IPv6 source, ::1
    stmt(BPF_LD | BPF_W | BPF_ABS, net(8 + 4 * word));
    jeq(word == 3 ? 1 : 0, word == 3 ? kToCpu : static_cast<int>(p.size()) + 1, kToHash);
  }
  stmt(BPF_RET | BPF_K, kHash);                                                         // 15
  stmt(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_CPU));  // 16
  for (const auto& [cpu, worker] : first_worker_of) {
    jeq(static_cast<std::uint32_t>(cpu), static_cast<int>(p.size()) + 1, static_cast<int>(p.size()) + 2);
    stmt(BPF_RET | BPF_K, static_cast<std::uint32_t>(worker));
  }
  stmt(BPF_RET | BPF_K, kHash);
  return p;
}

// Sets the steering on the group of `fd` when the workers are held to two
// processors or more (on one, it would put every loopback client on one
// worker, which then holds up all of them while it is busy, where the hash
// lets the others take turns); where the kernel refuses it, the group keeps
// its hash.
void SteerLoopbackClients(int fd, const Runtime& rt) {
  std::vector<std::pair<int, int>> first_worker_of;
  for (int w = 0; w < rt.workers(); ++w) {
    const int cpu = rt.WorkerCpu(w);
    if (cpu < 0) continue;
    bool seen = false;
    for (const auto& pair : first_worker_of) seen = seen || pair.first == cpu;
    if (!seen) first_worker_of.emplace_back(cpu, w);
  }
  // Two instructions per processor, within the kernel's limit on a program.
  if (first_worker_of.size() < 2 || first_worker_of.size() > 2000) return;
  std::vector<sock_filter> code = LoopbackSteering(first_worker_of);
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog);
}

}  // namespace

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
  // Every socket has joined the group: the steering goes on the group.
  if (mode == Mode::kPerWorker) SteerLoopbackClients(impl->listeners.front()->NativeHandle(), rt);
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
