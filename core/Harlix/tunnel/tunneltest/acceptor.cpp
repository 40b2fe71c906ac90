#include "Harlix/tunnel/tunneltest/acceptor.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/tunnel/tunneltest/packet.h"

namespace harlix::tunnel::tunneltest {

using common::socket::SpreadListener;
using common::socket::TcpConn;
using common::socket::UdpConn;

namespace {
constexpr size_t kMaxDatagram = 65536;
// Pause after an accept or read failure that is not the close, so a
// persistent failure (no descriptors left) does not spin.
constexpr auto kRetryPause = std::chrono::milliseconds(5);
}  // namespace

struct Acceptor::State {
  std::shared_ptr<constant::Tunnel> tunnel;
  Options options;
  std::unique_ptr<SpreadListener> listener;
  std::shared_ptr<UdpConn> udp;
  std::shared_ptr<UdpReplies> replies;
  netip::AddrPort tcp_addr;
  netip::AddrPort udp_addr;

  TaskGroup loops;  // the UDP loop

  bool Closed() const { return loops.Stopped(); }

  void CloseSockets() {
    // Makes a repeated call harmless, such as the destructor running after Close.
    if (loops.Stopped()) return;
    // Must come before the sockets are closed: UdpLoop checks Closed() when a read fails, and
    // without the flag it would pause and read again.
    loops.Stop();
    listener->Close();
    udp->Close();
    replies->Close();
  }

  constant::MetadataPtr MakeMetadata(constant::NetWork network, const netip::AddrPort& client,
                                     const netip::AddrPort& in) const {
    auto m = std::make_shared<constant::Metadata>();
    m->network = network;
    m->type = options.type;
    m->src_ip = client.addr().Unmap();
    m->src_port = client.port();
    m->in_ip = in.addr();
    m->in_port = in.port();
    m->in_name = options.in_name;
    if (auto ip = netip::Addr::Parse(options.host)) {
      m->dst_ip = *ip;
    } else {
      m->host = options.host;
      m->dst_ip = options.dst_ip;
    }
    m->dst_port = options.dst_port;
    m->special_proxy = options.special_proxy;
    m->special_rules = options.special_rules;
    return m;
  }
};

namespace {

Task<void> ServeConn(std::shared_ptr<constant::Tunnel> tunnel, net::NetConnPtr conn, constant::MetadataPtr metadata) {
  // Passes a copy of the pointer, since conn is still needed for the Close after the tunnel
  // returns.
  co_await tunnel->HandleTCPConn(conn, std::move(metadata));
  conn->Close();
}

Task<void> UdpLoop(std::shared_ptr<Acceptor::State> s) {
  // One buffer serves every read, so each payload is copied into a pooled one before the next read
  // overwrites it.
  std::vector<std::byte> buf(kMaxDatagram);
  for (;;) {
    auto got = co_await s->udp->ReadFrom(buf);
    if (!got) {
      if (s->Closed()) break;
      co_await Sleep(kRetryPause);
      continue;
    }
    auto [n, from] = std::move(*got);
    common::pool::Bytes payload = common::pool::Get(static_cast<std::int64_t>(n));
    // The check keeps an empty datagram away from memcpy, which must not be given a null pointer
    // even for 0 bytes. The empty datagram is still handed on.
    if (n > 0) std::memcpy(payload.data(), buf.data(), n);
    auto metadata = s->MakeMetadata(constant::NetWork::kUDP, from.AddrPort(), s->udp_addr);
    auto packet = std::make_shared<Packet>(s->replies, std::move(payload), std::move(from));
    s->tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
}

// UDP on the TCP listener's port number, else (for a port chosen by the
// system) on any free port.
Result<std::shared_ptr<UdpConn>> ListenUdpBeside(const netip::AddrPort& tcp, bool port_given) {
  auto udp = common::socket::ListenUdp(tcp);
  if (udp || port_given) return udp;
  return common::socket::ListenUdp(netip::AddrPort(tcp.addr(), 0));
}

}  // namespace

Result<std::shared_ptr<Acceptor>> Acceptor::Start(std::shared_ptr<constant::Tunnel> tunnel, Options options) {
  if (!tunnel) return Fail(Error::New("tunneltest: no tunnel", ErrorKind::kInvalid));
  auto s = std::make_shared<State>();
  s->tunnel = std::move(tunnel);
  const auto at = netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), options.port);
  // Read before options is moved into the state.
  const bool port_given = options.port != 0;
  s->options = std::move(options);

  // The serving function holds the state weakly: the state holds the listener.
  std::weak_ptr<State> weak = s;
  SpreadListener::Serve serve = [weak](std::shared_ptr<TcpConn> conn) -> Task<void> {
    auto st = weak.lock();
    // This lambda is no coroutine: it returns a task made elsewhere. The inner coroutine captures
    // nothing and takes the connection as a parameter, so it does not depend on a lambda object
    // that may be gone when it runs.
    if (!st)
      return [](std::shared_ptr<TcpConn> c) -> Task<void> {
        c->Close();
        co_return;
      }(std::move(conn));
    // Must precede the move of conn, whose remote address it reads.
    auto metadata = st->MakeMetadata(constant::NetWork::kTCP, conn->RemoteAddr().AddrPort(), st->tcp_addr);
    net::NetConnPtr c = std::move(conn);
    if (st->options.wrap) c = st->options.wrap(std::move(c));
    return ServeConn(st->tunnel, std::move(c), std::move(metadata));
  };
  auto listener = SpreadListener::Listen(at, std::move(serve), s->options.spread);
  if (!listener) return Fail(listener.error());
  s->listener = std::move(*listener);
  s->tcp_addr = s->listener->Addr().AddrPort();

  auto udp = ListenUdpBeside(s->tcp_addr, port_given);
  if (!udp) {
    // Without its UDP half the acceptor is not started, so the TCP listener already running is
    // closed again.
    s->listener->Close();
    return Fail(udp.error());
  }
  s->udp = std::move(*udp);
  s->udp_addr = s->udp->LocalAddr().AddrPort();
  s->replies = std::make_shared<UdpReplies>(s->udp);

  // The task holds the state until the loop ends, so replies, sockets and options stay valid for
  // it.
  s->loops.Spawn(UdpLoop(s), "tunneltest udp");
  return std::make_shared<Acceptor>(std::move(s));
}

Acceptor::Acceptor(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Dropping state_ would not be enough, because the UDP loop still holds the state; closing the
// sockets lets that loop finish.
Acceptor::~Acceptor() { state_->CloseSockets(); }

netip::AddrPort Acceptor::TcpAddr() const { return state_->tcp_addr; }
netip::AddrPort Acceptor::UdpAddr() const { return state_->udp_addr; }

net::SocketAddr Acceptor::LastWriteBackSource() const { return state_->replies->LastSource(); }

void Acceptor::Close() {
  state_->CloseSockets();
  state_->listener->WaitBlocking();
  state_->loops.WaitBlocking();
}

}  // namespace harlix::tunnel::tunneltest
