/*
 * Runs one packet connection over a changing local socket and a changing remote port. New parses
 * the port list, resolves the server once, opens the first socket and starts a receiver and the
 * hop loop. Receivers push into one shared queue that ReadFrom drains, so a reader never depends
 * on which socket is current. WriteTo sends through the current socket to the port last drawn, and
 * Hop replaces both under mu_, which also guards the closed flag.
 */
#include "Harlix/transport/hysteria/hop.h"

#include <charconv>
#include <cstring>
#include <random>

#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"

namespace harlix::transport::hysteria {
namespace {

// The whole text must be digits: from_chars stops at the first other character, so the end check
// refuses "443x". "65536" parses but fails the range check; 0 is accepted.
std::optional<std::uint16_t> ParsePort(std::string_view s) {
  unsigned v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// One socket's receiver: every packet goes to the queue without waiting; a
// full queue drops it. Ends when the socket is closed.
Task<void> Receive(net::NetPacketConnPtr conn, std::shared_ptr<Chan<HopPacketConn::Packet>> queue) {
  for (;;) {
    // Each read takes a new buffer because ownership moves into the queue with the packet;
    // ReadFrom gives it back to the pool.
    HopPacketConn::Packet p{common::pool::Get(65535), 0};
    auto r = co_await conn->ReadFrom(p.buf.block().first(65535));
    if (!r.has_value()) {
      common::pool::Put(std::move(p.buf));
      if (r.error().IsTimeout()) continue;
      co_return;
    }
    p.n = r->first;
    queue->TrySend(std::move(p));
  }
}

// Holds only a weak pointer while waiting, so the loop does not keep the connection alive. The
// event has its own shared pointer and stays valid if the connection goes first.
Task<void> HopLoop(std::weak_ptr<HopPacketConn> weak, Duration interval, std::shared_ptr<Event> closed) {
  for (;;) {
    const bool stop = co_await closed->Wait(RuntimeNow() + interval);
    if (stop) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->Hop();
  }
}

// The distribution includes both ends, hence n - 1. n must be at least 1, which ParsePorts ensures
// by refusing an empty list.
size_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

Result<std::vector<std::uint16_t>> ParsePorts(std::string_view text) {
  std::vector<std::uint16_t> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // Splits at the first dash only, so "1-2-3" becomes "1" and "2-3", and the second half fails
    // to parse.
    if (const size_t dash = item.find('-'); dash != std::string_view::npos) {
      const auto lo = ParsePort(item.substr(0, dash));
      const auto hi = ParsePort(item.substr(dash + 1));
      if (!lo || !hi) return Fail(Error::New("invalid port range"));
      const unsigned a = std::min(*lo, *hi), b = std::max(*lo, *hi);
      // The counter is wider than 16 bits on purpose: with b = 65535 a 16-bit counter would wrap
      // to 0 and the loop would not end.
      for (unsigned p = a; p <= b; ++p) out.push_back(static_cast<std::uint16_t>(p));
    } else {
      const auto p = ParsePort(item);
      if (!p) return Fail(Error::New("invalid port"));
      out.push_back(*p);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return Fail(Error::New("invalid port"));
  return out;
}

HopPacketConn::HopPacketConn(net::SocketAddr hop_addr, std::vector<net::SocketAddr> addrs, Duration interval,
                             ObfuscatorPtr obfs, PacketDialerPtr dialer)
    : hop_addr_(std::move(hop_addr)),
      addrs_(std::move(addrs)),
      interval_(interval),
      obfs_(std::move(obfs)),
      dialer_(std::move(dialer)) {}

HopPacketConn::~HopPacketConn() {
  Close();
  tasks_.Stop();
}

Task<Result<std::shared_ptr<HopPacketConn>>> HopPacketConn::New(const std::string& server, const std::string& ports,
                                                                Duration hop_interval, ObfuscatorPtr obfs,
                                                                PacketDialerPtr dialer) {
  auto list = ParsePorts(ports);
  if (!list.has_value()) co_return Fail(list.error());
  auto resolved = co_await dialer->RemoteAddr(server);
  if (!resolved.has_value()) co_return Fail(resolved.error());
  const netip::Addr ip = resolved->AddrPort().addr();
  std::vector<net::SocketAddr> addrs;
  addrs.reserve(list->size());
  // Targets combine the resolved IP with the listed ports. With server port 443 and the list
  // "20000-20001", packets go to 20000 or 20001, and 443 appears only in the hop address.
  for (std::uint16_t p : *list) addrs.emplace_back("udp", netip::AddrPort(ip, p));
  net::SocketAddr hop("udp-hop", resolved->AddrPort());
  std::shared_ptr<HopPacketConn> c(
      new HopPacketConn(std::move(hop), std::move(addrs), hop_interval, std::move(obfs), std::move(dialer)));
  c->index_ = c->PickIndex();
  auto first = co_await c->dialer_->ListenPacket(*resolved);
  if (!first.has_value()) co_return Fail(first.error());
  c->current_ = c->Wrap(*first);
  c->StartReceiver(c->current_);
  c->tasks_.Spawn(HopLoop(c, hop_interval, c->close_), "hysteria hop");
  co_return c;
}

size_t HopPacketConn::PickIndex() const { return RandomIndex(addrs_.size()); }

net::NetPacketConnPtr HopPacketConn::Wrap(net::NetPacketConnPtr raw) const {
  if (!obfs_) return raw;
  return std::make_shared<ObfsUDPConn>(std::move(raw), obfs_);
}

void HopPacketConn::StartReceiver(net::NetPacketConnPtr conn) {
  tasks_.Spawn(Receive(std::move(conn), recv_), "hysteria hop receiver");
}

// Opening a socket awaits, so it happens outside the lock, and closed_ is tested both before and
// after it.
Task<void> HopPacketConn::Hop() {
  {
    std::shared_lock lk(mu_);
    if (closed_) co_return;
  }
  auto fresh = co_await dialer_->ListenPacket(hop_addr_);
  if (!fresh.has_value()) co_return;  // stay on the current socket until the next tick
  net::NetPacketConnPtr wrapped = Wrap(*fresh), old;
  {
    std::unique_lock lk(mu_);
    // Close may have run during the await. Installing the fresh socket then would leave it open,
    // since Close has already taken the sockets it closes.
    if (closed_) {
      (*fresh)->Close();
      co_return;
    }
    // With A previous, B current and C fresh, A is closed, which ends its receiver, while B stays
    // open for one more hop to catch late packets.
    old = std::exchange(prev_, current_);
    current_ = wrapped;
    index_ = PickIndex();
  }
  if (old) old->Close();
  StartReceiver(wrapped);
}

Task<Result<std::pair<size_t, net::SocketAddr>>> HopPacketConn::ReadFrom(std::span<std::byte> buf) {
  auto p = co_await recv_->Recv();
  if (!p) co_return Fail(errors::Closed());
  const size_t n = std::min(buf.size(), p->n);
  std::memcpy(buf.data(), p->buf.data(), n);
  common::pool::Put(std::move(p->buf));
  co_return std::pair<size_t, net::SocketAddr>(n, hop_addr_);
}

// Copying the shared pointer under the lock keeps the socket object alive through the send even if
// Hop replaces it meanwhile.
Task<Result<size_t>> HopPacketConn::WriteTo(std::span<const std::byte> buf, const net::SocketAddr&) {
  net::NetPacketConnPtr conn;
  net::SocketAddr to;
  {
    std::shared_lock lk(mu_);
    if (closed_) co_return Fail(errors::Closed());
    conn = current_;
    to = addrs_[index_];
  }
  co_return co_await conn->WriteTo(buf, to);
}

// Moving the sockets out under the lock lets only the first call close them; later calls return no
// error. Setting the event ends the hop loop, and closing the queue wakes a blocked ReadFrom.
Error HopPacketConn::Close() {
  net::NetPacketConnPtr prev, current;
  {
    std::unique_lock lk(mu_);
    if (closed_) return {};
    closed_ = true;
    prev = std::move(prev_);
    current = std::move(current_);
  }
  if (prev) prev->Close();
  Error e = current ? current->Close() : Error();
  close_->Set();
  recv_->Close();
  return e;
}

net::SocketAddr HopPacketConn::LocalAddr() const {
  std::shared_lock lk(mu_);
  return current_ ? current_->LocalAddr() : net::SocketAddr();
}

}  // namespace harlix::transport::hysteria
