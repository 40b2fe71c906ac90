#include "Harlix/dns/server.h"

#include <mutex>
#include <set>

#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/socket/spread_listener.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/common/sockopt/reuse.h"
#include "Harlix/dns/exchange.h"
#include "Harlix/log/log.h"

namespace harlix::dns {

namespace {

using common::socket::SpreadListener;
using common::socket::TcpConn;
using common::socket::UdpConn;

// A TCP client that sends no query for this long is let go, so idle
// connections do not pile up.
constexpr auto kTcpIdleTimeout = std::chrono::seconds(10);

Task<void> Nothing() { co_return; }

// The reply packed for UDP: within the client's EDNS0 size (at least 512
// bytes), truncated when larger.
Result<std::vector<std::uint8_t>> PackForUdp(Msg& reply, const Msg& query) {
  size_t limit = kMinMsgSize;
  if (const RR* opt = query.IsEdns0(); opt && opt->rclass > limit) limit = opt->rclass;
  reply.compress = true;
  auto wire = reply.Pack();
  if (!wire || wire->size() <= limit) return wire;
  reply.Truncate(limit);
  return reply.Pack();
}

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  common::atomic::SharedSlot<component::resolver::Service> service;
  TaskGroup group;
  std::mutex mu;  // guards the sockets below
  // One UDP socket per worker sharing the port, each read on its worker.
  std::vector<std::shared_ptr<UdpConn>> udp;
  std::unique_ptr<SpreadListener> tcp;
  std::set<std::shared_ptr<TcpConn>> conns;

  Task<MsgPtr> ServeDNS(MsgPtr query) {
    // Records answer standard queries only; another opcode read as one would
    // get an answer to a question it never asked.
    if (query->opcode != kOpcodeQuery) co_return Copy(ReplyTo(*query, rcode::kNotImplemented));
    Result<MsgPtr> answer = Fail(Error::New("no DNS service"));
    if (auto s = service.load()) answer = co_await s->ServeMsg(group.Ctx(), query);
    if (answer) co_return *answer;
    co_return Copy(ReplyTo(*query, rcode::kServerFailure));
  }

  // Closes the sockets and every open connection, and stops the tasks.
  void Close() {
    group.Stop();
    std::vector<std::shared_ptr<UdpConn>> u;
    std::set<std::shared_ptr<TcpConn>> open;
    {
      std::lock_guard lk(mu);
      if (tcp) tcp->Close();
      u = udp;
      open = conns;
    }
    for (const auto& c : u) c->Close();
    for (const auto& c : open) c->Close();
  }

  Task<void> Wait() {
    auto self = shared_from_this();
    if (self->tcp) co_await self->tcp->Wait();
    co_await self->group.Wait();
  }

  static Task<void> AnswerUdp(std::shared_ptr<State> self, std::shared_ptr<UdpConn> conn, MsgPtr query,
                              net::SocketAddr from) {
    MsgPtr reply = co_await self->ServeDNS(query);
    auto wire = PackForUdp(*reply, *query);
    if (!wire) co_return;  // a reply that cannot be written is dropped
    co_await conn->WriteTo(std::as_bytes(std::span(*wire)), from);
  }

  static Task<void> UdpLoop(std::shared_ptr<State> self, std::shared_ptr<UdpConn> conn) {
    std::vector<std::byte> buf(kMaxMsgSize);
    for (;;) {
      auto got = co_await conn->ReadFrom(buf);
      if (!got) {
        if (self->group.Stopped() || got.error().Is(errors::Closed())) break;
        continue;  // an ICMP error of an earlier reply, and the like
      }
      auto query = Msg::Unpack(std::span<const std::byte>(buf.data(), got->first));
      // Malformed datagrams and stray responses get no answer.
      if (!query || query->response) continue;
      auto q = std::make_shared<Msg>(std::move(*query));
      self->group.Spawn(AnswerUdp(self, conn, std::move(q), std::move(got->second)), "dns server query");
    }
  }

  static Task<void> ServeTcp(std::shared_ptr<State> self, std::shared_ptr<TcpConn> conn) {
    std::vector<std::uint8_t> buf;
    for (;;) {
      conn->SetReadDeadline(Clock::now() + kTcpIdleTimeout);
      if (Error err = co_await ReadFramed(*conn, buf)) break;
      auto query = Msg::Unpack(std::span<const std::uint8_t>(buf));
      if (!query || query->response) break;
      auto q = std::make_shared<Msg>(std::move(*query));
      MsgPtr reply = co_await self->ServeDNS(q);
      reply->compress = true;
      auto wire = reply->Pack();
      if (!wire) wire = ReplyTo(*q, rcode::kServerFailure).Pack();
      if (!wire) break;
      Error err = co_await WriteFramed(*conn, *wire);
      if (err) break;
    }
    conn->Close();
    std::lock_guard lk(self->mu);
    self->conns.erase(conn);
  }

  // Hands an accepted connection to a task of the group, which closes it
  // at Close.
  Task<void> Accept(std::shared_ptr<TcpConn> conn) {
    {
      std::lock_guard lk(mu);
      if (!group.Stopped()) conns.insert(conn);
    }
    if (!group.Spawn(ServeTcp(shared_from_this(), conn), "dns server conn")) {
      conn->Close();
      std::lock_guard lk(mu);
      conns.erase(conn);
    }
    return Nothing();
  }

  void StartUdp(const Result<netip::AddrPort>& at) {
    auto conns = at ? common::socket::ListenUdpOnEveryWorker(*at) : Fail(at.error());
    if (!conns) {
      log::Errorln("Start DNS server(UDP) error: %s", conns.error());
      return;
    }
    for (const auto& c : *conns) {
      if (Error err = common::sockopt::UDPReuseaddr(*c)) log::Warnln("Failed to Reuse UDP Address: %s", err);
    }
    log::Infoln("DNS server(UDP) listening at: %s", conns->front()->LocalAddr().String());
    {
      std::lock_guard lk(mu);
      udp = *conns;
    }
    for (const auto& c : *conns) group.SpawnOn(c->Worker(), UdpLoop(shared_from_this(), c), "dns server udp");
  }

  void StartTcp(const Result<netip::AddrPort>& at) {
    std::weak_ptr<State> weak = shared_from_this();
    SpreadListener::Serve serve = [weak](std::shared_ptr<TcpConn> conn) -> Task<void> {
      if (auto self = weak.lock()) return self->Accept(std::move(conn));
      conn->Close();
      return Nothing();
    };
    auto ln = at ? SpreadListener::Listen(*at, std::move(serve)) : Fail(at.error());
    if (!ln) {
      log::Errorln("Start DNS server(TCP) error: %s", ln.error());
      return;
    }
    log::Infoln("DNS server(TCP) listening at: %s", (*ln)->Addr().String());
    std::lock_guard lk(mu);
    tcp = std::move(*ln);
  }
};

Server::Server() : state_(std::make_shared<State>()) {}

Server::~Server() { state_->Close(); }

void Server::SetService(ServicePtr service) { state_->service.store(std::move(service)); }

Task<MsgPtr> Server::ServeDNS(MsgPtr query) {
  auto state = state_;
  co_return co_await state->ServeDNS(std::move(query));
}

namespace {

// The running server and its address; changed only by ReCreateServer,
// whose calls this lock serialises.
struct Current {
  AsyncMutex mu;
  std::shared_ptr<Server> server = std::make_shared<Server>();
  std::string address;
};

Current& current() {
  static Current* c = new Current();
  return *c;
}

}  // namespace

Task<void> ReCreateServer(std::string address, ServicePtr service) {
  Current& cur = current();
  auto guard = co_await cur.mu.Lock();
  if (address == cur.address && service) {
    cur.server->SetService(std::move(service));
    co_return;
  }
  auto old = std::exchange(cur.server, std::make_shared<Server>());
  cur.address.clear();
  old->state_->Close();
  co_await old->state_->Wait();

  if (address.empty() || !service) co_return;
  auto hostport = netip::SplitHostPort(address);
  if (!hostport) {
    log::Errorln("Start DNS server error: %s", hostport.error());
    co_return;
  }
  if (const auto& port = hostport->second; port.empty() || port == "0") co_return;

  cur.address = address;
  cur.server->SetService(std::move(service));
  // The inbound listeners' reading of the address: "localhost" is the
  // loopback, an empty host every interface, anything else an IP literal.
  cur.server->state_->StartUdp(adapter::inbound::PreResolve("udp", address));
  cur.server->state_->StartTcp(adapter::inbound::PreResolve("tcp", address));
}

}  // namespace harlix::dns
