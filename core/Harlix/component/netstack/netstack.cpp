#include "Harlix/component/netstack/netstack.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/deadline/pipe_deadline.h"
#include "Harlix/common/net/op_error.h"
#include "Harlix/common/runtime/sync.h"

// The system's <netinet/tcp.h>, reached through the runtime's headers, has
// its own TCP_MSS; lwIP's options define the stack's.
// lwIP's options header declares the core-lock functions without C linkage.
#undef TCP_MSS
extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

namespace harlix::component::netstack {
namespace {

using net::deadline::PipeDeadline;

constexpr size_t kUdpQueue = 512;
// A connection's own receive buffer: lwIP's window is reopened as soon as
// its bytes are copied here, while no more than this waits for the reader,
// so the window lwIP was built with (64 KiB) does not bound a transfer to
// one window per wake-up of the reader.
constexpr size_t kRxBuffer = 1 << 20;

// lwIP hands each packet to its interface's output with the core lock held,
// and the output (a device write, in which the kernel goes on to take the
// packet in) would keep every other connection of the stack waiting that
// long. While this thread holds the lock through a CoreLock, the packets
// wait on its list instead and go out, in the order lwIP sent them, once the
// lock is released; lwIP's own thread (timers) sends at once.
thread_local int t_core_lock_depth = 0;
void FlushPendingOutput();

// Holds lwIP's core lock: every call into the stack runs under it.
class CoreLock {
 public:
  CoreLock() {
    LOCK_TCPIP_CORE();
    ++t_core_lock_depth;
  }
  ~CoreLock() {
    --t_core_lock_depth;
    UNLOCK_TCPIP_CORE();
    if (t_core_lock_depth == 0) FlushPendingOutput();
  }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// The connections kept in TIME_WAIT at most. lwIP keeps each closed one
// there for two segment lifetimes (its build fixes 2 minutes) on a list that
// every segment without a live connection walks (every new connection's
// first one among them): at a few thousand connections a second that list
// would grow into the hundreds of thousands. The oldest beyond the bound are
// dropped (no segment is sent for them); a late duplicate of theirs then
// meets a closed port, as it would after the lifetime.
constexpr int kMaxTimeWait = 256;
// How many packets go in between two checks of the bound.
constexpr unsigned kTimeWaitCheckEvery = 64;

// Core lock held, outside lwIP's own processing.
void BoundTimeWaitLocked() {
  static unsigned packets = 0;
  if (++packets % kTimeWaitCheckEvery != 0) return;
  tcp_pcb* p = tcp_tw_pcbs;  // newest first
  for (int kept = 0; p && kept < kMaxTimeWait; ++kept) p = p->next;
  while (p) {
    tcp_pcb* next = p->next;
    tcp_abort(p);  // for a TIME_WAIT connection: taken off the list and freed
    p = next;
  }
}

void StartStack() {
  static std::once_flag once;
  std::call_once(once, [] { tcpip_init(nullptr, nullptr); });
}

ip_addr_t ToLwip(const netip::Addr& a) {
  ip_addr_t out;
  if (a.Is4()) {
    auto b = a.As4();
    IP_ADDR4(&out, b[0], b[1], b[2], b[3]);
  } else {
    auto b = a.As16();
    std::uint32_t w[4];
    std::memcpy(w, b.data(), 16);
    IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
  }
  return out;
}

netip::Addr FromLwip(const ip_addr_t& a) {
  if (IP_IS_V4_VAL(a)) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
    return netip::Addr::From4(b);
  }
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
  return netip::Addr::From16(b);
}

std::vector<std::uint8_t> CopyOut(const pbuf* p) {
  std::vector<std::uint8_t> out(p->tot_len);
  pbuf_copy_partial(p, out.data(), p->tot_len, 0);
  return out;
}

// A packet lwIP sent while this thread held the core lock.
struct PendingOutput {
  std::shared_ptr<Interface::State> iface;
  std::vector<std::uint8_t> bytes;
};
std::vector<PendingOutput>& PendingOutputs();

Error StackError(err_t e) {
  switch (e) {
    case ERR_RST:
      return Error::New("connection reset by peer", ErrorKind::kReset);
    case ERR_ABRT:
      return Error::New("connection aborted", ErrorKind::kReset);
    case ERR_CLSD:
      return Error::New("connection closed", ErrorKind::kReset);
    case ERR_RTE:
      return Error::New("no route to host", ErrorKind::kUnreachable);
    case ERR_TIMEOUT:
      return Error::New("connection timed out", ErrorKind::kTimeout);
    case ERR_CONN:
      return Error::New("connection refused", ErrorKind::kRefused);
    case ERR_MEM:
    case ERR_BUF:
      return Error::New("out of memory in the network stack");
    default:
      return Error::New(std::string("network stack error: ") + lwip_strerr(e));
  }
}

}  // namespace

struct Interface::State : std::enable_shared_from_this<Interface::State> {
  InterfaceOptions options;
  netif nif{};
  bool added = false;
  netip::Addr v4, v6;
  // Whether packets held back from lwIP still go out: cleared by Close
  // under `output_mu`, which each held-back output holds shared.
  std::shared_mutex output_mu;
  bool output_open = true;

  static err_t Output4(struct netif* n, pbuf* p, const ip4_addr_t*) { return Out(n, p); }
  static err_t Output6(struct netif* n, pbuf* p, const ip6_addr_t*) { return Out(n, p); }
  static err_t Out(struct netif* n, pbuf* p) {
    auto* s = static_cast<State*>(n->state);
    if (s->options.output && t_core_lock_depth > 0) {
      PendingOutputs().push_back({s->shared_from_this(), CopyOut(p)});
      return ERR_OK;
    }
    if (s->options.output) {
      if (p->next == nullptr) {
        s->options.output({static_cast<const std::uint8_t*>(p->payload), p->len});
      } else {
        auto bytes = CopyOut(p);
        s->options.output(bytes);
      }
    }
    return ERR_OK;
  }
  static err_t Init(struct netif* n) {
    auto* s = static_cast<State*>(n->state);
    n->name[0] = 'h';
    n->name[1] = 'x';
    n->output = Output4;
    n->output_ip6 = Output6;
    n->mtu = static_cast<u16_t>(s->options.mtu);
#if LWIP_IPV6 && LWIP_ND6_ALLOW_RA_UPDATES
    n->mtu6 = n->mtu;
#endif
    n->flags = 0;
    return ERR_OK;
  }

  // Whether `p` is addressed to this interface.
  bool ForUs(std::span<const std::uint8_t> p) const {
    if (p.size() >= 20 && (p[0] >> 4) == 4 && v4.IsValid()) return std::memcmp(p.data() + 16, v4.data(), 4) == 0;
    if (p.size() >= 40 && (p[0] >> 4) == 6 && v6.IsValid()) return std::memcmp(p.data() + 24, v6.data(), 16) == 0;
    return false;
  }
};

Result<std::shared_ptr<Interface>> Interface::Create(InterfaceOptions options) {
  if (options.mtu < 576 || options.mtu > 65535) return Fail(Errorf("invalid MTU %d", options.mtu));
  StartStack();
  auto s = std::make_shared<State>();
  s->options = std::move(options);
  for (const auto& pr : s->options.addresses) {
    netip::Addr a = pr.addr().Unmap();
    if (a.Is4() && !s->v4.IsValid()) s->v4 = a;
    if (a.Is6() && !s->v6.IsValid()) s->v6 = a;
  }
  if (!s->v4.IsValid() && !s->v6.IsValid()) return Fail(Error::New("no interface address", ErrorKind::kInvalid));
  CoreLock lock;
  ip4_addr_t addr{}, mask{}, gw{};
  if (s->v4.IsValid()) {
    addr = *ip_2_ip4(&static_cast<const ip_addr_t&>(ToLwip(s->v4)));
    IP4_ADDR(&mask, 255, 255, 255, 255);
  }
  if (!netif_add(&s->nif, &addr, &mask, &gw, s.get(), &State::Init, ip_input))
    return Fail(Error::New("cannot add the interface to the network stack"));
  s->added = true;
  if (s->v6.IsValid()) {
    ip_addr_t a6 = ToLwip(s->v6);
    s8_t idx = 0;
    if (netif_add_ip6_address(&s->nif, ip_2_ip6(&a6), &idx) != ERR_OK) {
      netif_remove(&s->nif);
      return Fail(Error::New("cannot add the IPv6 address to the network stack"));
    }
    netif_ip6_addr_set_state(&s->nif, idx, IP6_ADDR_PREFERRED);
  }
  netif_set_up(&s->nif);
  netif_set_link_up(&s->nif);
  return std::shared_ptr<Interface>(new Interface(std::move(s)));
}

namespace {

std::vector<PendingOutput>& PendingOutputs() {
  thread_local std::vector<PendingOutput> pending;
  return pending;
}

void FlushPendingOutput() {
  auto& pending = PendingOutputs();
  if (pending.empty()) return;
  thread_local std::vector<PendingOutput> sending;
  sending.swap(pending);
  for (auto& p : sending) {
    std::shared_lock lk(p.iface->output_mu);
    if (p.iface->output_open) p.iface->options.output(p.bytes);
  }
  sending.clear();
}

}  // namespace

Interface::~Interface() { Close(); }

void Interface::Close() {
  {
    // Packets held back from before go nowhere now.
    std::unique_lock lk(s_->output_mu);
    s_->output_open = false;
  }
  CoreLock lock;
  if (s_->added) {
    s_->added = false;
    // netif_remove tells every pcb of the interface's addresses that they
    // went away, whichever interface the pcb belongs to; several adapters
    // often share an address, so the addresses are cleared quietly first.
    // This interface's own pcbs then fail their next output.
    ip_addr_set_zero_ip4(&s_->nif.ip_addr);
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) s_->nif.ip6_addr_state[i] = IP6_ADDR_INVALID;
    netif_remove(&s_->nif);
  }
}

void Interface::Input(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > 0xffff || !s_->ForUs(packet)) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!p) return;
  std::memcpy(p->payload, packet.data(), packet.size());
  CoreLock lock;
  if (!s_->added || s_->nif.input(p, &s_->nif) != ERR_OK) pbuf_free(p);
  BoundTimeWaitLocked();
}

namespace {

// What a TCP connection shares with lwIP's callbacks. `pcb` is read and
// written under the core lock only; the rest under `mu`.
struct TcpState {
  std::shared_ptr<Interface::State> iface;
  tcp_pcb* pcb = nullptr;
  std::mutex mu;
  CondVar cv;
  std::vector<std::uint8_t> rx;  // received, not yet read
  size_t rx_off = 0;
  size_t owed = 0;  // received bytes not yet given back to the window
  bool eof = false;
  bool connected = false;
  bool closed = false;
  Error error;
  std::uint64_t sent_events = 0;

  void Wake() {
    { std::lock_guard lk(mu); }
    cv.NotifyAll();
  }

  static err_t OnConnected(void* arg, tcp_pcb*, err_t) {
    auto* s = static_cast<TcpState*>(arg);
    if (!s) return ERR_OK;
    {
      std::lock_guard lk(s->mu);
      s->connected = true;
    }
    s->cv.NotifyAll();
    return ERR_OK;
  }
  // Takes what may go back to the window: all owed bytes while the buffer
  // has room. `mu` held.
  size_t TakeCreditLocked() {
    if (rx.size() - rx_off > kRxBuffer) return 0;
    return std::exchange(owed, 0);
  }
  // Core lock held.
  static void Recved(tcp_pcb* pcb, size_t n) {
    for (size_t left = n; left > 0;) {
      u16_t step = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
      tcp_recved(pcb, step);
      left -= step;
    }
  }

  static err_t OnRecv(void* arg, tcp_pcb* tpcb, pbuf* p, err_t) {
    auto* s = static_cast<TcpState*>(arg);
    if (!s) {
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    size_t credit = 0;
    {
      std::lock_guard lk(s->mu);
      if (!p) {
        s->eof = true;
      } else {
        // What was read already goes once it is most of the buffer.
        if (s->rx_off > 0 && s->rx_off * 2 >= s->rx.size()) {
          s->rx.erase(s->rx.begin(), s->rx.begin() + static_cast<std::ptrdiff_t>(s->rx_off));
          s->rx_off = 0;
        }
        size_t at = s->rx.size();
        s->rx.resize(at + p->tot_len);
        pbuf_copy_partial(p, s->rx.data() + at, p->tot_len, 0);
        s->owed += p->tot_len;
        credit = s->TakeCreditLocked();
      }
    }
    if (p) pbuf_free(p);
    if (credit) Recved(tpcb, credit);
    s->cv.NotifyAll();
    return ERR_OK;
  }
  static err_t OnSent(void* arg, tcp_pcb*, u16_t) {
    auto* s = static_cast<TcpState*>(arg);
    if (!s) return ERR_OK;
    {
      std::lock_guard lk(s->mu);
      ++s->sent_events;
    }
    s->cv.NotifyAll();
    return ERR_OK;
  }
  static void OnErr(void* arg, err_t err) {
    auto* s = static_cast<TcpState*>(arg);
    if (!s) return;
    s->pcb = nullptr;  // lwIP has freed it
    {
      std::lock_guard lk(s->mu);
      // A reset answering the SYN is a refusal.
      if (!s->error)
        s->error =
            !s->connected && err == ERR_RST ? Error::New("connection refused", ErrorKind::kRefused) : StackError(err);
    }
    s->cv.NotifyAll();
  }

  // Takes the pcb's events from now on; core lock held.
  void AttachLocked(tcp_pcb* p) {
    pcb = p;
    tcp_nagle_disable(p);
    tcp_arg(p, this);
    tcp_recv(p, &OnRecv);
    tcp_sent(p, &OnSent);
    tcp_err(p, &OnErr);
  }

  // Detaches from lwIP and closes the pcb; core lock held.
  void DetachLocked() {
    if (!pcb) return;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    pcb = nullptr;
  }
};

class TcpConn final : public net::NetConn {
 public:
  TcpConn(std::shared_ptr<TcpState> s, net::SocketAddr local, net::SocketAddr remote)
      : s_(std::move(s)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        read_deadline_([st = s_.get()] { st->Wake(); }),
        write_deadline_([st = s_.get()] { st->Wake(); }) {}
  ~TcpConn() override { Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    size_t n = 0, credit = 0;
    {
      std::unique_lock lk(s_->mu);
      for (;;) {
        if (s_->closed) co_return Fail(errors::Closed());
        if (s_->rx_off < s_->rx.size()) break;
        if (s_->eof) co_return Fail(errors::EndOfStream());
        if (s_->error) co_return Fail(net::OpError("read", "tcp", s_->error));
        if (read_deadline_.Passed()) co_return Fail(net::OpError("read", "tcp", errors::Timeout()));
        co_await s_->cv.Wait(lk, read_deadline_.Get());
      }
      n = std::min(buf.size(), s_->rx.size() - s_->rx_off);
      std::memcpy(buf.data(), s_->rx.data() + s_->rx_off, n);
      s_->rx_off += n;
      if (s_->rx_off == s_->rx.size()) {
        s_->rx.clear();
        s_->rx_off = 0;
      }
      credit = s_->TakeCreditLocked();
    }
    // The window opens again by what the buffer has room for again.
    if (credit) {
      CoreLock lock;
      if (s_->pcb) TcpState::Recved(s_->pcb, credit);
    }
    co_return n;
  }

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      std::uint64_t seen = 0;
      {
        CoreLock lock;
        {
          std::lock_guard lk(s_->mu);
          if (s_->closed) co_return Fail(net::WithWritten(errors::Closed(), done));
          if (s_->error) co_return Fail(net::WithWritten(net::OpError("write", "tcp", s_->error), done));
          seen = s_->sent_events;
        }
        if (!s_->pcb) co_return Fail(net::WithWritten(net::OpError("write", "tcp", errors::Closed()), done));
        size_t room = std::min<size_t>({tcp_sndbuf(s_->pcb), buf.size() - done, 0xffff});
        if (room > 0 && tcp_sndqueuelen(s_->pcb) < TCP_SND_QUEUELEN) {
          err_t e = tcp_write(s_->pcb, buf.data() + done, static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY);
          if (e == ERR_OK) {
            done += room;
          } else if (e != ERR_MEM) {
            co_return Fail(net::WithWritten(net::OpError("write", "tcp", StackError(e)), done));
          }
        }
        tcp_output(s_->pcb);
        if (done == buf.size()) break;
      }
      std::unique_lock lk(s_->mu);
      while (s_->sent_events == seen && !s_->closed && !s_->error) {
        if (write_deadline_.Passed())
          co_return Fail(net::WithWritten(net::OpError("write", "tcp", errors::Timeout()), done));
        co_await s_->cv.Wait(lk, write_deadline_.Get());
      }
    }
    co_return done;
  }

  Error Close() override {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return errors::Closed();
      s_->closed = true;
    }
    {
      CoreLock lock;
      s_->DetachLocked();
    }
    s_->cv.NotifyAll();
    return Error();
  }

  Error CloseWrite() override {
    CoreLock lock;
    if (!s_->pcb) return errors::Closed();
    err_t e = tcp_shutdown(s_->pcb, 0, 1);
    return e == ERR_OK ? Error() : StackError(e);
  }

  net::SocketAddr LocalAddr() const override { return local_; }
  net::SocketAddr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override {
    read_deadline_.Set(t);
    write_deadline_.Set(t);
    return Error();
  }
  Error SetReadDeadline(TimePoint t) override {
    read_deadline_.Set(t);
    return Error();
  }
  Error SetWriteDeadline(TimePoint t) override {
    write_deadline_.Set(t);
    return Error();
  }

 private:
  std::shared_ptr<TcpState> s_;
  net::SocketAddr local_, remote_;
  PipeDeadline read_deadline_, write_deadline_;
};

struct Datagram {
  std::vector<std::uint8_t> bytes;
  netip::AddrPort from;
};

struct UdpState {
  std::shared_ptr<Interface::State> iface;
  udp_pcb* pcb = nullptr;  // core lock
  std::mutex mu;
  CondVar cv;
  std::deque<Datagram> queue;
  bool closed = false;

  void Wake() {
    { std::lock_guard lk(mu); }
    cv.NotifyAll();
  }
  static void OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* s = static_cast<UdpState*>(arg);
    if (s && p) {
      std::lock_guard lk(s->mu);
      // A reader that falls behind loses the oldest datagrams, as a socket
      // with a full receive buffer would lose the newest.
      if (s->queue.size() >= kUdpQueue) s->queue.pop_front();
      s->queue.push_back({CopyOut(p), netip::AddrPort(FromLwip(*addr), port)});
    }
    if (p) pbuf_free(p);
    if (s) s->cv.NotifyAll();
  }
};

class UdpConn final : public net::NetPacketConn {
 public:
  UdpConn(std::shared_ptr<UdpState> s, net::SocketAddr local)
      : s_(std::move(s)), local_(std::move(local)), read_deadline_([st = s_.get()] { st->Wake(); }) {}
  ~UdpConn() override { Close(); }

  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    std::unique_lock lk(s_->mu);
    for (;;) {
      if (s_->closed) co_return Fail(errors::Closed());
      if (!s_->queue.empty()) break;
      if (read_deadline_.Passed()) co_return Fail(net::OpError("read", "udp", errors::Timeout()));
      co_await s_->cv.Wait(lk, read_deadline_.Get());
    }
    Datagram d = std::move(s_->queue.front());
    s_->queue.pop_front();
    size_t n = std::min(buf.size(), d.bytes.size());
    std::memcpy(buf.data(), d.bytes.data(), n);
    co_return std::pair{n, net::SocketAddr("udp", d.from)};
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    if (buf.size() > 0xffff - 8) co_return Fail(Error::New("message too long", ErrorKind::kInvalid));
    netip::Addr to = addr.AddrPort().addr().Unmap();
    if (!to.IsValid()) co_return Fail(Error::New("missing destination address", ErrorKind::kInvalid));
    ip_addr_t dst = ToLwip(to);
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(buf.size()), PBUF_RAM);
    if (!p) co_return Fail(StackError(ERR_MEM));
    std::memcpy(p->payload, buf.data(), buf.size());
    err_t e;
    {
      CoreLock lock;
      e = s_->pcb ? udp_sendto(s_->pcb, p, &dst, addr.Port()) : err_t(ERR_CLSD);
    }
    pbuf_free(p);
    if (e == ERR_CLSD) co_return Fail(errors::Closed());
    if (e != ERR_OK) co_return Fail(net::OpError("write", "udp", StackError(e)));
    co_return buf.size();
  }

  Error Close() override {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return errors::Closed();
      s_->closed = true;
    }
    {
      CoreLock lock;
      if (s_->pcb) {
        udp_recv(s_->pcb, nullptr, nullptr);
        udp_remove(s_->pcb);
        s_->pcb = nullptr;
      }
    }
    s_->cv.NotifyAll();
    return Error();
  }

  net::SocketAddr LocalAddr() const override { return local_; }
  Error SetDeadline(TimePoint t) override {
    read_deadline_.Set(t);
    return Error();
  }
  Error SetReadDeadline(TimePoint t) override {
    read_deadline_.Set(t);
    return Error();
  }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  std::shared_ptr<UdpState> s_;
  net::SocketAddr local_;
  PipeDeadline read_deadline_;
};

// A TCP pcb of the interface bound to its address `at` and a free port;
// core lock held.
Result<tcp_pcb*> BoundTcpPcb(Interface::State& s, const netip::Addr& at) {
  tcp_pcb* pcb = tcp_new_ip_type(at.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (!pcb) return Fail(StackError(ERR_MEM));
  ip_addr_t local = ToLwip(at);
  tcp_bind_netif(pcb, &s.nif);
  if (err_t e = tcp_bind(pcb, &local, 0); e != ERR_OK) {
    tcp_abort(pcb);
    return Fail(StackError(e));
  }
  return pcb;
}

// What a listener shares with lwIP's accept callback: connections whose
// handshake completed, waiting for Accept. `pcb` under the core lock only.
struct ListenState {
  std::shared_ptr<Interface::State> iface;
  tcp_pcb* pcb = nullptr;
  size_t backlog = 0;
  Interface::SegmentSize segment_size;
  std::mutex mu;
  CondVar cv;
  std::deque<std::shared_ptr<TcpState>> ready;
  bool closed = false;

  // Core lock held: the new connection gets its callbacks at once, so what
  // arrives before Accept takes it is kept.
  static err_t OnAccept(void* arg, tcp_pcb* npcb, err_t err) {
    auto* s = static_cast<ListenState*>(arg);
    if (!s || !npcb || err != ERR_OK) return ERR_VAL;
    auto st = std::make_shared<TcpState>();
    st->iface = s->iface;
    st->connected = true;
    {
      std::lock_guard lk(s->mu);
      if (s->closed || s->ready.size() >= s->backlog) {
        tcp_abort(npcb);
        return ERR_ABRT;
      }
      st->AttachLocked(npcb);
      s->ready.push_back(std::move(st));
    }
    if (s->segment_size) {
      const std::uint16_t mss = s->segment_size(netip::AddrPort(FromLwip(npcb->remote_ip), npcb->remote_port));
      if (mss > npcb->mss) npcb->mss = mss;
    }
    s->cv.NotifyAll();
    return ERR_OK;
  }
};

net::NetConnPtr AcceptedConn(std::shared_ptr<TcpState> st) {
  // Core lock held by the caller: the pcb is alive unless lwIP dropped it.
  net::SocketAddr local, remote;
  if (st->pcb) {
    local = net::SocketAddr("tcp", netip::AddrPort(FromLwip(st->pcb->local_ip), st->pcb->local_port));
    remote = net::SocketAddr("tcp", netip::AddrPort(FromLwip(st->pcb->remote_ip), st->pcb->remote_port));
  }
  return std::make_shared<TcpConn>(std::move(st), std::move(local), std::move(remote));
}

class Listener final : public TcpListener {
 public:
  Listener(std::shared_ptr<ListenState> s, std::uint16_t port) : s_(std::move(s)), port_(port) {}
  ~Listener() override { Close(); }

  Task<Result<net::NetConnPtr>> Accept(ContextPtr ctx) override {
    std::shared_ptr<TcpState> st;
    {
      std::unique_lock lk(s_->mu);
      for (;;) {
        if (s_->closed) co_return Fail(errors::Closed());
        if (!s_->ready.empty()) break;
        if (ctx && ctx->Done()) co_return Fail(ctx->Err());
        co_await s_->cv.Wait(lk, kNoDeadline, ctx.get());
      }
      st = std::move(s_->ready.front());
      s_->ready.pop_front();
    }
    CoreLock lock;
    co_return AcceptedConn(std::move(st));
  }

  std::uint16_t Port() const override { return port_; }

  void Close() override {
    std::deque<std::shared_ptr<TcpState>> left;
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      left.swap(s_->ready);
    }
    {
      CoreLock lock;
      if (s_->pcb) {
        tcp_arg(s_->pcb, nullptr);
        tcp_accept(s_->pcb, nullptr);
        tcp_close(s_->pcb);
        s_->pcb = nullptr;
      }
      for (auto& st : left) {
        if (st->pcb) {
          tcp_arg(st->pcb, nullptr);
          tcp_abort(st->pcb);
          st->pcb = nullptr;
        }
      }
    }
    s_->cv.NotifyAll();
  }

 private:
  std::shared_ptr<ListenState> s_;
  const std::uint16_t port_;
};

}  // namespace

Result<std::shared_ptr<TcpListener>> Interface::ListenTcp(int family, size_t backlog, SegmentSize segment_size) {
  const netip::Addr& at = family == 4 ? s_->v4 : s_->v6;
  if (!at.IsValid()) return Fail(Error::New("no interface address of that family", ErrorKind::kUnreachable));
  auto st = std::make_shared<ListenState>();
  st->iface = s_;
  st->backlog = backlog;
  st->segment_size = std::move(segment_size);
  CoreLock lock;
  if (!s_->added) return Fail(errors::Closed());
  auto pcb = BoundTcpPcb(*s_, at);
  if (!pcb) return Fail(pcb.error());
  const std::uint16_t port = (*pcb)->local_port;
  err_t e = ERR_OK;
  tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(*pcb, TCP_DEFAULT_LISTEN_BACKLOG, &e);
  if (!lpcb) {
    tcp_abort(*pcb);
    return Fail(StackError(e));
  }
  tcp_arg(lpcb, st.get());
  tcp_accept(lpcb, &ListenState::OnAccept);
  st->pcb = lpcb;
  return std::shared_ptr<TcpListener>(std::make_shared<Listener>(std::move(st), port));
}

Task<Result<net::NetConnPtr>> Interface::DialTcp(ContextPtr ctx, netip::AddrPort destination) {
  netip::Addr to = destination.addr().Unmap();
  const netip::Addr& from = to.Is4() ? s_->v4 : s_->v6;
  if (!from.IsValid()) co_return Fail(Error::New("no route to host", ErrorKind::kUnreachable));
  auto st = std::make_shared<TcpState>();
  st->iface = s_;
  std::uint16_t local_port = 0;
  {
    CoreLock lock;
    if (!s_->added) co_return Fail(errors::Closed());
    auto bound = BoundTcpPcb(*s_, from);
    if (!bound) co_return Fail(bound.error());
    tcp_pcb* pcb = *bound;
    ip_addr_t remote = ToLwip(to);
    st->AttachLocked(pcb);
    local_port = pcb->local_port;
    err_t e = tcp_connect(pcb, &remote, destination.port(), &TcpState::OnConnected);
    if (e != ERR_OK) {
      st->DetachLocked();
      co_return Fail(StackError(e));
    }
  }
  auto conn = std::make_shared<TcpConn>(st, net::SocketAddr("tcp", netip::AddrPort(from, local_port)),
                                        net::SocketAddr("tcp", netip::AddrPort(to, destination.port())));
  Error failure;
  {
    std::unique_lock lk(st->mu);
    while (!st->connected && !st->error) {
      if (ctx && ctx->Done()) break;
      co_await st->cv.Wait(lk, kNoDeadline, ctx.get());
    }
    if (!st->connected) failure = st->error ? st->error : (ctx && ctx->Err() ? ctx->Err() : errors::Canceled());
  }
  if (failure) {
    conn->Close();
    co_return Fail(net::OpError("dial", "tcp", failure));
  }
  co_return net::NetConnPtr(conn);
}

Result<net::NetPacketConnPtr> Interface::ListenUdp(int family) {
  const netip::Addr& from = family == 4 ? s_->v4 : s_->v6;
  if (!from.IsValid()) return Fail(Error::New("no interface address of that family", ErrorKind::kUnreachable));
  auto st = std::make_shared<UdpState>();
  st->iface = s_;
  std::uint16_t port = 0;
  {
    CoreLock lock;
    if (!s_->added) return Fail(errors::Closed());
    udp_pcb* pcb = udp_new_ip_type(family == 4 ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (!pcb) return Fail(StackError(ERR_MEM));
    ip_addr_t local = ToLwip(from);
    udp_bind_netif(pcb, &s_->nif);
    err_t e = udp_bind(pcb, &local, 0);
    if (e != ERR_OK) {
      udp_remove(pcb);
      return Fail(StackError(e));
    }
    udp_recv(pcb, &UdpState::OnRecv, st.get());
    st->pcb = pcb;
    port = pcb->local_port;
  }
  return net::NetPacketConnPtr(std::make_shared<UdpConn>(st, net::SocketAddr("udp", netip::AddrPort(from, port))));
}

}  // namespace harlix::component::netstack
