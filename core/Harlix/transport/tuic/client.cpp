/*
 * Carries TCP streams and UDP associations over one shared QUIC connection. Both DialContext and
 * ListenPacket first call GetConn, which reuses the live connection or dials one, then Acquire to
 * take a place under the limit; closing the result calls Release, which gives the place back after
 * a delay. Background tasks log in and bring received Packets to Deliver, which finds the
 * association's queue in `inputs`. Network errors from any of these paths end in ForceClose. The
 * state sits in Impl, held by shared pointers, so tasks and close callbacks can outlive the
 * Client.
 */
#include "Harlix/transport/tuic/client.h"

#include <mutex>
#include <unordered_map>

#include "Harlix/common/net/early_conn.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/quic/errors.h"
#include "Harlix/transport/quic/transport.h"
#include "Harlix/transport/tuic/session.h"

namespace harlix::transport::tuic {
namespace {

// How long a closed stream or association still counts against the limit.
constexpr Duration kReleaseDelay = std::chrono::seconds(5);
// Received Packets waiting for an association's reader.
constexpr size_t kInputQueue = 128;

}  // namespace

const Error& ErrTooManyOpenStreams() {
  static const Error e = Error::New("tuic: too many open streams");
  return e;
}

const Error& ErrClientClosed() {
  static const Error e = Error::New("tuic: client closed", ErrorKind::kClosed);
  return e;
}

struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(ClientOptionPtr o, bool u, DialFunc d) : opt(std::move(o)), udp(u), dial(std::move(d)) {}

  const ClientOptionPtr opt;
  const bool udp;
  const DialFunc dial;

  // Held across the whole dial, so requests that arrive meanwhile wait and then find the new
  // connection. It is taken before `mu`, and only this one is held over a co_await.
  AsyncMutex dial_mu;  // one dial at a time
  std::mutex mu;       // conn and inputs
  quic::ConnectionPtr conn;
  // The queues by association id. ListenPacket adds one, the association's close callback erases
  // it, and ForceClose takes them all.
  std::unordered_map<std::uint32_t, std::shared_ptr<Chan<Packet>>> inputs;
  std::atomic<std::int64_t> open{0};
  std::atomic<bool> closed{false};
  std::atomic<TimePoint::rep> last_visited{0};

  Task<Result<quic::ConnectionPtr>> GetConn(ContextPtr ctx);
  void ForceClose(const quic::ConnectionPtr& c, const Error& err);
  void OnError(const quic::ConnectionPtr& c, const Error& err) {
    if (IsNetworkError(err)) ForceClose(c, err);
  }
  // Adds one open stream; false (nothing added) at the limit.
  bool Acquire() {
    // The new count must stay below the limit: with max_open_streams 3, the counts 1 and 2 pass
    // and the third request is refused. Adding first and taking back after keeps two callers from
    // both getting the last place.
    if (open.fetch_add(1) + 1 >= opt->max_open_streams) {
      open.fetch_sub(1);
      return false;
    }
    return true;
  }
  // Takes the count back after the delay; a retired client closes its
  // connection once nothing is open.
  void Release(quic::ConnectionPtr c) {
    auto self = shared_from_this();
    // The lambda captures nothing and gets its state as parameters, because parameters are kept in
    // the coroutine's frame while captures would be gone with the lambda once Spawn returns.
    tasks.Spawn(
        [](std::shared_ptr<Impl> self, quic::ConnectionPtr c) -> Task<void> {
          co_await Sleep(kReleaseDelay);
          if (self->open.fetch_sub(1) - 1 == 0 && self->closed) self->ForceClose(c, ErrClientClosed());
        }(std::move(self), std::move(c)),
        "tuic release");
  }
  // The connection's background tasks; each holds the client state.
  // The background tasks of the client's connections, each of which holds
  // the client state and ends with its connection.
  TaskGroup tasks;
  static Task<void> SendAuthenticate(std::shared_ptr<Impl> self, quic::ConnectionPtr c);
  static Task<void> ReceiveDatagrams(std::shared_ptr<Impl> self, quic::ConnectionPtr c);
  static Task<void> ReceiveUniStreams(std::shared_ptr<Impl> self, quic::ConnectionPtr c);
  void Deliver(Packet p);
};

Task<Result<quic::ConnectionPtr>> Client::Impl::GetConn(ContextPtr ctx) {
  auto guard = co_await dial_mu.Lock();
  {
    std::lock_guard lk(mu);
    if (conn) {
      Error ended = conn->Err();
      if (!ended) co_return conn;
      // A rejected login stays: later requests fail at once with it. Any
      // other end makes room for a new connection.
      if (IsClosedWithCode(ended, kCodeAuthFailed)) co_return Fail(ended);
      conn.reset();
    }
  }
  auto carrier = co_await dial(ctx);
  if (!carrier) co_return Fail(carrier.error());
  auto c = co_await quic::Dial(carrier->first, carrier->second, opt->tls, opt->quic, ctx.get());
  if (!c) co_return Fail(c.error());
  SetCongestionController(**c, opt->congestion_controller, opt->cwnd);
  // Logging in is not awaited, so streams can be opened before the server has judged it; a
  // rejected login then shows up as an error on them. A client for TCP starts no receiving loop, a
  // UDP client starts the one for its mode.
  auto self = shared_from_this();
  tasks.Spawn(SendAuthenticate(self, *c), "tuic authenticate");
  if (udp) {
    if (opt->native_udp) {
      tasks.Spawn(ReceiveDatagrams(self, *c), "tuic datagrams");
    } else {
      tasks.Spawn(ReceiveUniStreams(self, *c), "tuic uni streams");
    }
  }
  std::lock_guard lk(mu);
  conn = *c;
  open = 0;
  co_return conn;
}

void Client::Impl::ForceClose(const quic::ConnectionPtr& c, const Error& err) {
  // A null `c` stands for the current connection. `conn` is cleared only if it is the one being
  // closed, so a late error of an old connection does not remove its successor.
  quic::ConnectionPtr target = c;
  std::unordered_map<std::uint32_t, std::shared_ptr<Chan<Packet>>> dropped;
  {
    std::lock_guard lk(mu);
    if (!target) target = conn;
    if (target && target == conn) conn.reset();
    dropped.swap(inputs);
  }
  // The connection and the queues are closed after `mu` is released, so whatever this wakes can
  // take the lock. Closing the queues ends the wait of their readers.
  if (target) target->CloseWithError(kCodeClientClosed, err ? err.Text() : "");
  for (auto& [id, ch] : dropped) ch->Close();
}

Task<void> Client::Impl::SendAuthenticate(std::shared_ptr<Impl> self, quic::ConnectionPtr c) {
  const ClientOption& opt = *self->opt;
  tuic::Authenticate auth;
  // Version 4 sends the configured token as it is; version 5 derives one from this very
  // connection, so it cannot be prepared earlier.
  if (opt.ver == kVer4) {
    auth.token = opt.token;
  } else {
    // The exporter needs the finished handshake.
    (void)co_await c->HandshakeComplete();
    auto token = GenToken(*c, opt.uuid, opt.password);
    if (!token) {
      self->OnError(c, token.error());
      co_return;
    }
    auth.uuid = opt.uuid.bytes;
    auth.token = *token;
  }
  std::vector<std::byte> out;
  WriteAuthenticate(out, auth, opt.ver);
  Error sent = co_await SendUni(*c, out);
  self->OnError(c, sent);
}

void Client::Impl::Deliver(Packet p) {
  // The queue is copied out under the lock and used outside it, which keeps it alive even if the
  // association closes in between. Packets for an unknown id are dropped.
  std::shared_ptr<Chan<Packet>> ch;
  {
    std::lock_guard lk(mu);
    auto it = inputs.find(p.assoc_id);
    if (it == inputs.end()) return;
    ch = it->second;
  }
  // A reader that falls behind loses datagrams, as UDP would.
  (void)ch->TrySend(std::move(p));
}

Task<void> Client::Impl::ReceiveDatagrams(std::shared_ptr<Impl> self, quic::ConnectionPtr c) {
  for (;;) {
    auto d = co_await c->ReceiveDatagram();
    if (!d) {
      self->OnError(c, d.error());
      co_return;
    }
    ByteReader r(*d);
    auto p = ReadPacket(r, self->opt->ver);
    // A datagram that does not parse is skipped and the loop goes on; only a failed receive ends
    // it.
    if (p) self->Deliver(std::move(*p));
  }
}

Task<void> Client::Impl::ReceiveUniStreams(std::shared_ptr<Impl> self, quic::ConnectionPtr c) {
  for (;;) {
    auto s = co_await c->AcceptUniStream();
    if (!s) {
      self->OnError(c, s.error());
      co_return;
    }
    // Each stream is read in a task of its own, so one that arrives slowly does not hold up the
    // next accept.
    self->tasks.Spawn(
        [](std::shared_ptr<Impl> self, quic::StreamPtr s) -> Task<void> {
          auto bytes = co_await ReadUni(*s);
          if (!bytes) co_return;
          ByteReader r(*bytes);
          auto p = ReadPacket(r, self->opt->ver);
          if (p) self->Deliver(std::move(*p));
        }(self, std::move(*s)),
        "tuic uni stream");
  }
}

Client::Client(ClientOptionPtr option, bool udp, DialFunc dial)
    : impl_(std::make_shared<Impl>(std::move(option), udp, std::move(dial))) {
  log::Debugln("New TuicV%d Client at %p", impl_->opt->ver, static_cast<const void*>(this));
}

Client::~Client() {
  log::Debugln("Close TuicV%d Client at %p", impl_->opt->ver, static_cast<const void*>(this));
  impl_->ForceClose(nullptr, ErrClientClosed());
}

std::int64_t Client::OpenStreams() const { return impl_->open.load(); }
TimePoint Client::LastVisited() const { return TimePoint(TimePoint::duration(impl_->last_visited.load())); }
void Client::SetLastVisited(TimePoint t) { impl_->last_visited = t.time_since_epoch().count(); }

void Client::Close() {
  // The flag is set before the count is read, while Release lowers the count before it reads the
  // flag. Whichever comes last sees both, so the connection is closed even when the two run
  // together.
  impl_->closed = true;
  if (impl_->open.load() == 0) impl_->ForceClose(nullptr, ErrClientClosed());
}

Task<Result<net::NetConnPtr>> Client::DialContext(ContextPtr ctx, const constant::Metadata& metadata) {
  auto& d = *impl_;
  auto c = co_await d.GetConn(ctx);
  if (!c) co_return Fail(c.error());
  quic::ConnectionPtr conn = *c;
  if (!d.Acquire()) co_return Fail(ErrTooManyOpenStreams());
  auto addr = NewAddress(metadata);
  // A bad address takes the same way out as a failed open, so the count is given back in one
  // place.
  auto stream = addr ? conn->OpenStream() : Result<quic::StreamPtr>(Fail(addr.error()));
  if (!stream) {
    // A failed open holds no stream, so it holds no count either.
    d.open.fetch_sub(1);
    d.OnError(conn, stream.error());
    co_return Fail(stream.error());
  }
  auto impl = impl_;
  // From here the stream connection owns the count: closing it runs Release, so the error paths
  // below close `sc` and must not lower the count themselves.
  auto sc = std::make_shared<StreamConn>(*stream, [impl, conn] { impl->Release(conn); });
  std::vector<std::byte> head;
  WriteConnect(head, *addr, d.opt->ver);
  auto w = co_await sc->Write(head);
  if (!w) {
    sc->Close();
    d.OnError(conn, w.error());
    co_return Fail(w.error());
  }
  net::NetConnPtr out = sc;
  if (d.opt->ver == kVer4) {
    // The server answers every Connect before relaying.
    const Duration limit = d.opt->request_timeout;
    auto settle = [sc, limit]() -> Task<Error> {
      // The deadline covers only the wait for the Response and is lifted afterwards, or it would
      // cut off the relayed data.
      if (limit > Duration::zero()) sc->SetReadDeadline(RuntimeNow() + limit);
      auto ok = co_await ReadResponse(*sc);
      if (!ok || !*ok) {
        sc->Close();
        co_return ok ? Error::New("connect failed") : ok.error();
      }
      sc->SetReadDeadline(kNoDeadline);
      co_return Error();
    };
    // With fast open the caller gets the connection at once and `settle` travels with it;
    // otherwise the Response is awaited here and a refusal fails the dial.
    if (d.opt->fast_open) {
      out = net::NewEarlyConn(sc, std::move(settle));
    } else {
      Error e = co_await settle();
      if (e) co_return Fail(e);
    }
  }
  // The result is given a share of this Client, since the destructor would force-close the
  // connection under it. This needs the Client itself to be owned by a shared_ptr.
  co_return net::NewRefConn(out, shared_from_this());
}

Task<Result<net::packet::EnhancePacketConnPtr>> Client::ListenPacket(ContextPtr ctx) {
  auto& d = *impl_;
  auto c = co_await d.GetConn(ctx);
  if (!c) co_return Fail(c.error());
  quic::ConnectionPtr conn = *c;
  if (!d.Acquire()) co_return Fail(ErrTooManyOpenStreams());
  auto input = std::make_shared<Chan<Packet>>(kInputQueue);
  std::uint32_t id = 0;
  {
    std::lock_guard lk(d.mu);
    // Draws again while the id is taken. Version 5 ids fall in 0 to 65534, version 4 uses the low
    // 32 bits of the random number.
    do {
      const std::uint64_t r = common::utils::FastRand64();
      id = d.opt->ver == kVer4 ? static_cast<std::uint32_t>(r) : static_cast<std::uint32_t>(r % 65535);
    } while (!d.inputs.emplace(id, input).second);
  }
  auto impl = impl_;
  UdpConn::Options o;
  o.assoc_id = id;
  o.ver = d.opt->ver;
  o.native = d.opt->native_udp;
  o.max_relay_packet_size = d.opt->max_udp_relay_packet_size;
  o.input = input;
  o.on_error = [impl, conn](const Error& e) { impl->OnError(conn, e); };
  o.on_close = [impl, conn, id] {
    {
      // The id is freed before the count, so late Packets for it find no queue while Release still
      // waits out its delay.
      std::lock_guard lk(impl->mu);
      impl->inputs.erase(id);
    }
    impl->Release(conn);
  };
  auto pc = std::make_shared<UdpConn>(conn, std::move(o));
  co_return net::packet::NewRefPacketConn(pc, shared_from_this());
}

}  // namespace harlix::transport::tuic
