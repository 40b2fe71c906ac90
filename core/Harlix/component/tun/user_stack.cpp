#include "Harlix/component/tun/user_stack.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/netstack/netstack.h"
#include "Harlix/component/tun/tcp_nat.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::component::tun {

namespace {

// One family: the stack's address, the translation source, and the ports
// lwIP listens on.
struct Family {
  netip::Addr stack_addr;
  netip::Addr nat_source;
  std::shared_ptr<netstack::TcpListener> listener;
  std::uint16_t tcp_port = 0;
  net::NetPacketConnPtr udp;
  std::uint16_t udp_port = 0;
};

}  // namespace

struct UserStack::State {
  explicit State(UserStackOptions o)
      : options(std::move(o)), tcp_nat(options.nat_capacity), udp_nat(options.nat_capacity) {}
  ~State() { Close(); }

  UserStackOptions options;
  std::shared_ptr<netstack::Interface> iface;
  Family v4, v6;
  TcpNat tcp_nat, udp_nat;
  std::atomic<bool> closed{false};
  std::atomic<unsigned> next_worker{0};
  // The accept and datagram loops and the connections they serve; stopped
  // when the stack closes, whose sockets then end them.
  TaskGroup tasks;
  // The accepted connections being served: they cannot go on once the
  // device is gone, so closing the stack ends them.
  std::mutex conns_mu;
  std::unordered_map<const net::NetConn*, std::weak_ptr<net::NetConn>> conns;
  // The segment size each client offered in its SYN, by translation port,
  // until lwIP accepts the connection: lwIP then sends in segments that
  // large rather than in the size it was built with.
  std::mutex offers_mu;
  std::unordered_map<std::uint16_t, std::uint16_t> offers;
  // The initial sequence number of the last SYN seen on each translation
  // port (under offers_mu): a SYN with another one is a new connection.
  std::unordered_map<std::uint16_t, std::uint32_t> syn_seq;

  std::uint16_t TakeOffer(std::uint16_t port) {
    std::lock_guard lk(offers_mu);
    auto it = offers.find(port);
    if (it == offers.end()) return 0;
    const std::uint16_t mss = it->second;
    offers.erase(it);
    return mss;
  }

  // False when the stack is closed already.
  bool Track(const net::NetConnPtr& conn) {
    std::lock_guard lk(conns_mu);
    if (closed.load()) return false;
    conns.emplace(conn.get(), conn);
    return true;
  }
  void Untrack(const net::NetConnPtr& conn) {
    std::lock_guard lk(conns_mu);
    conns.erase(conn.get());
  }

  Family& Of(int version) { return version == 4 ? v4 : v6; }

  // What lwIP sends: its answers on a translated connection, back to the
  // client from the original destination. Anything else (an ICMP error of
  // its own, say) stays inside.
  void Output(std::span<const std::uint8_t> bytes) {
    thread_local std::vector<std::byte> packet;
    packet.assign(reinterpret_cast<const std::byte*>(bytes.data()),
                  reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size());
    auto v = ParsePacket(packet);
    if (!v || v->protocol != kProtoTCP) return;
    Family& f = Of(v->version);
    if (v->source.port() != f.tcp_port || v->destination.addr() != f.nat_source) return;
    auto s = tcp_nat.ByPort(v->destination.port());
    if (!s) return;
    auto span = std::span(packet).first(v->length);
    if (v->tcp_flags & 0x02) {
      const std::uint32_t headers = v->version == 4 ? 40 : 60;
      if (options.mtu > headers)
        RaiseMss(span, *v, static_cast<std::uint16_t>(std::min<std::uint32_t>(options.mtu - headers, 65535)));
    }
    RewriteAddresses(span, *v, s->destination, s->source);
    options.write(span);
  }

  void Close() {
    std::vector<net::NetConnPtr> open;
    {
      std::lock_guard lk(conns_mu);
      if (closed.exchange(true)) return;
      for (auto& [key, weak] : conns) {
        if (auto conn = weak.lock()) open.push_back(std::move(conn));
      }
      conns.clear();
    }
    for (Family* f : {&v4, &v6}) {
      if (f->listener) f->listener->Close();
      if (f->udp) f->udp->Close();
    }
    for (auto& conn : open) conn->Close();
    if (iface) iface->Close();
    tasks.Stop();
  }
};

namespace {

// The checksum field of an offloaded segment holds the pseudo-header sum;
// the sum over the whole transport part then is the checksum.
void CompleteChecksum(std::span<std::byte> packet, const PacketView& view) {
  const size_t at = view.transport_offset + (view.protocol == kProtoTCP ? 16 : 6);
  if (at + 2 > view.length) return;
  std::uint16_t sum = static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(
      0, std::span<const std::byte>(packet).subspan(view.transport_offset, view.length - view.transport_offset))));
  if (sum == 0 && view.protocol == kProtoUDP) sum = 0xffff;
  packet[at] = static_cast<std::byte>(sum >> 8);
  packet[at + 1] = static_cast<std::byte>(sum);
}

Task<void> Serve(std::shared_ptr<UserStack::State> s, net::NetConnPtr conn) {
  auto session = s->tcp_nat.ByPort(conn->RemoteAddr().AddrPort().port());
  if (!session || !s->Track(conn)) {
    conn->Close();
    co_return;
  }
  Error e = co_await s->options.handler->NewConnection(conn, session->source, session->destination);
  if (e) s->options.handler->NewError(e);
  s->Untrack(conn);
  conn->Close();
}

// Hands each accepted connection to a worker, round robin.
Task<void> AcceptLoop(std::shared_ptr<UserStack::State> s, std::shared_ptr<netstack::TcpListener> listener) {
  const int workers = std::max(1, Runtime::Default().workers());
  for (;;) {
    auto conn = co_await listener->Accept(s->tasks.Ctx());
    if (!conn) co_return;
    const int worker = static_cast<int>(s->next_worker.fetch_add(1) % static_cast<unsigned>(workers));
    net::NetConnPtr accepted = *conn;
    if (!s->tasks.SpawnOn(worker, Serve(s, std::move(*conn)), "tun user stack tcp")) {
      accepted->Close();
      co_return;
    }
  }
}

Task<void> DatagramLoop(std::shared_ptr<UserStack::State> s, net::NetPacketConnPtr conn) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto got = co_await conn->ReadFrom(buf);
    if (!got) co_return;
    auto session = s->udp_nat.ByPort(got->second.Port());
    if (!session) continue;
    s->options.datagram(std::span(buf).first(got->first), session->source, session->destination);
  }
}

}  // namespace

Result<std::shared_ptr<UserStack>> UserStack::Start(UserStackOptions options) {
  auto s = std::make_shared<State>(std::move(options));
  netstack::InterfaceOptions io;
  for (auto* f : {&s->v4, &s->v6}) {
    const int version = f == &s->v4 ? 4 : 6;
    for (const auto& p : s->options.addresses) {
      if ((version == 4) != p.addr().Unmap().Is4()) continue;
      f->stack_addr = p.addr().Unmap();
      f->nat_source = f->stack_addr.Next();
      io.addresses.push_back(netip::Prefix(f->stack_addr, f->stack_addr.BitLen()));
      break;
    }
  }
  if (io.addresses.empty()) return Fail(Error::New("user-space stack needs a device address"));
  // lwIP's own segments stay below the device's MTU through its MSS; the
  // interface takes whatever size the device hands over.
  io.mtu = 65535;
  State* raw = s.get();
  io.output = [raw](std::span<const std::uint8_t> p) { raw->Output(p); };
  auto iface = netstack::Interface::Create(std::move(io));
  if (!iface) return Fail(Errorf("user-space stack: %w", iface.error()));
  s->iface = std::move(*iface);

  for (auto* f : {&s->v4, &s->v6}) {
    if (!f->stack_addr.IsValid()) continue;
    const int family = f == &s->v4 ? 4 : 6;
    if (s->options.tcp) {
      auto l = s->iface->ListenTcp(family, 1024,
                                   [raw](const netip::AddrPort& remote) { return raw->TakeOffer(remote.port()); });
      if (!l) return Fail(Errorf("user-space stack: listen tcp: %w", l.error()));
      f->listener = *l;
      f->tcp_port = f->listener->Port();
    }
    if (s->options.udp) {
      auto u = s->iface->ListenUdp(family);
      if (!u) return Fail(Errorf("user-space stack: listen udp: %w", u.error()));
      f->udp = *u;
      f->udp_port = f->udp->LocalAddr().Port();
    }
  }
  for (auto* f : {&s->v4, &s->v6}) {
    if (f->listener) s->tasks.Spawn(AcceptLoop(s, f->listener), "tun user stack accept");
    if (f->udp) s->tasks.Spawn(DatagramLoop(s, f->udp), "tun user stack udp");
  }
  return std::shared_ptr<UserStack>(new UserStack(std::move(s)));
}

UserStack::~UserStack() { Close(); }

void UserStack::Input(std::span<std::byte> packet, const PacketView& view, bool partial) {
  if (s_->closed.load()) return;
  Family& f = s_->Of(view.version);
  if (!f.stack_addr.IsValid()) return;
  if (partial) CompleteChecksum(packet, view);
  if (view.protocol == kProtoTCP && f.listener) {
    std::uint16_t port = s_->tcp_nat.Lookup(view.source, view.destination);
    if ((view.tcp_flags & 0x12) == 0x02) {  // a client's SYN
      const std::uint32_t headers = view.version == 4 ? 40 : 60;
      const std::uint32_t most = s_->options.mtu > headers ? s_->options.mtu - headers : 0;
      const std::uint16_t offer = MssOption(packet, view).value_or(0);
      const auto* seq = reinterpret_cast<const std::uint8_t*>(packet.data()) + view.transport_offset + 4;
      const std::uint32_t isn = std::uint32_t(seq[0]) << 24 | std::uint32_t(seq[1]) << 16 | std::uint32_t(seq[2]) << 8 |
                                std::uint32_t(seq[3]);
      std::lock_guard lk(s_->offers_mu);
      // A client that reuses its port for a new connection (a SYN with
      // another initial sequence number) gets a new translation port: the
      // stack may still hold the old connection on the old one, waiting out
      // its close, and would answer the new SYN with a reset. A
      // retransmitted SYN keeps its port.
      if (auto it = s_->syn_seq.find(port); it != s_->syn_seq.end() && it->second != isn) {
        s_->syn_seq.erase(it);
        s_->offers.erase(port);
        port = s_->tcp_nat.Renew(view.source, view.destination);
      }
      s_->syn_seq[port] = isn;
      // Bounded by the translation table: one offer per port.
      if (offer > 0) s_->offers[port] = static_cast<std::uint16_t>(std::min<std::uint32_t>(offer, most));
    }
    RewriteAddresses(packet, view, netip::AddrPort(f.nat_source, port), netip::AddrPort(f.stack_addr, f.tcp_port));
  } else if (view.protocol == kProtoUDP && f.udp) {
    const std::uint16_t port = s_->udp_nat.Lookup(view.source, view.destination);
    RewriteAddresses(packet, view, netip::AddrPort(f.nat_source, port), netip::AddrPort(f.stack_addr, f.udp_port));
  } else {
    return;
  }
  s_->iface->Input({reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()});
}

void UserStack::Close() { s_->Close(); }

}  // namespace harlix::component::tun

#pragma GCC diagnostic pop
