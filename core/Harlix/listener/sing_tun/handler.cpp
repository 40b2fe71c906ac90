/*
 * Takes the streams, datagrams and pings that a TUN's network stack delivers and decides where
 * each goes. Streams and datagrams whose destination passes the DNS hijack check go to the
 * resolver's relay; the others become tunnel traffic, streams through the bridge and datagrams
 * handed to the tunnel with metadata built here. A ping gets either a direct ICMP route or an
 * empty one, which leaves the reply to the stack. The interface finders at the end share one
 * cache, and the dialer's finder uses it to pick an outgoing name that is not the TUN's own.
 */
#include "Harlix/listener/sing_tun/handler.h"

#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/resolver/relay/relay.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/log/log.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::listener::sing_tun {
namespace {

namespace pool = common::pool;
namespace tun = component::tun;
namespace iface = component::iface;

// One captured datagram handed to the tunnel; replies go back into the
// device through the stack's writer.
class TunPacket final : public constant::UDPPacket, public constant::UDPPacketFlow {
 public:
  // The length is kept apart from the buffer because the block can be longer than the datagram:
  // for an empty payload NewPacket asks the pool for one byte and passes 0 here.
  TunPacket(pool::Bytes buffer, size_t n, netip::AddrPort source, tun::PacketWriterPtr writer)
      : buffer_(std::move(buffer)), n_(n), source_(std::move(source)), writer_(std::move(writer)) {}
  ~TunPacket() override { Drop(); }

  std::span<const std::byte> Data() const override {
    // The lock covers only the fetching of the span. The bytes belong to the pooled block, so a
    // span obtained here must not be used after Drop; a call made after Drop gets an empty span.
    std::lock_guard lk(mu_);
    return buffer_.data() ? buffer_.span().first(n_) : std::span<const std::byte>();
  }
  void Drop() override {
    pool::Bytes buffer;
    {
      // Moving the block out under the lock lets one caller alone return it to the pool. A later
      // Drop, such as the destructor's after an explicit one, finds no data and does nothing.
      std::lock_guard lk(mu_);
      buffer = std::move(buffer_);
    }
    if (buffer.data()) pool::Put(std::move(buffer));
  }
  net::SocketAddr LocalAddr() const override { return net::SocketAddr("udp", source_); }
  // The stack's NAT decides which datagrams share a flow and how long it
  // lives.
  std::string FlowKey() const override {
    // Without a key from the writer, the source address serves as one, so all datagrams from one
    // source then share a flow.
    std::string key = writer_->FlowKey();
    return key.empty() ? LocalAddr().String() : key;
  }
  Duration FlowIdleTimeout() const override { return writer_->IdleTimeout(); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const net::SocketAddr& addr) override {
    if (!addr.AddrPort().IsValid()) co_return Fail(Error::New("address is invalid"));
    if (Error e = writer_->WritePacket(b, addr.AddrPort())) co_return Fail(e);
    co_return b.size();
  }

 private:
  mutable std::mutex mu_;
  pool::Bytes buffer_;
  const size_t n_;
  const netip::AddrPort source_;
  tun::PacketWriterPtr writer_;
};

netip::AddrPort Unmapped(const netip::AddrPort& a) { return netip::AddrPort(a.addr().Unmap(), a.port()); }

// Answers one hijacked query from its own block, where the answer is packed
// over the query, and sends it from the address the client asked.
Task<void> RelayDnsPacket(ContextPtr parent, pool::Bytes block, size_t n, netip::AddrPort destination,
                          tun::PacketWriterPtr writer) {
  auto [ctx, cancel] = Context::WithTimeout(std::move(parent), component::resolver::relay::kRelayQueryTimeout);
  // The query is the first n bytes and the whole block is room for the answer. The block must
  // therefore outlive the write below and goes back to the pool last.
  auto answer = co_await component::resolver::relay::RelayDnsPacket(ctx, block.span().first(n), block.span());
  cancel();
  if (answer) writer->WritePacket(answer->bytes(), destination);  // a failed write is not reported
  pool::Put(std::move(block));
}

}  // namespace

bool ListenerHandler::ShouldHijackDns(const netip::AddrPort& destination) const {
  const netip::Addr addr = destination.addr().Unmap();
  if (addr.IsLoopback() && destination.port() == 53) return true;
  for (const auto& entry : DnsAdds) {
    if (entry.addr().Unmap() == addr && entry.port() == destination.port()) return true;
    if (entry.addr().IsUnspecified() && destination.port() == 53) return true;
  }
  return false;
}

Task<Error> ListenerHandler::NewConnection(net::NetConnPtr conn, netip::AddrPort source, netip::AddrPort destination) {
  if (ShouldHijackDns(destination)) {
    log::Debugln("[DNS] hijack tcp:%s", destination.String());
    co_return co_await component::resolver::relay::RelayDnsConn(Context::Background(), std::move(conn),
                                                                kDnsReadTimeout);
  }
  sing::AddrRecord record{"tun", net::SocketAddr("tcp", source), net::SocketAddr("tcp", destination)};
  co_return co_await bridge_->NewConnection(std::move(conn), std::move(record));
}

void ListenerHandler::NewPacket(std::span<const std::byte> payload, netip::AddrPort source, netip::AddrPort destination,
                                tun::PacketWriterPtr writer) {
  if (ShouldHijackDns(destination)) {
    log::Debugln("[DNS] hijack udp:%s from %s", destination.String(), source.String());
    // The payload is copied because the relay runs on after this call returns. As the answer
    // overwrites the query, the block takes the larger size: a 40-byte query gets 2048 bytes, a
    // 3000-byte one gets 3000.
    pool::Bytes block = pool::Get(static_cast<std::int64_t>(std::max(kDnsAnswerSize, payload.size())));
    std::memcpy(block.data(), payload.data(), payload.size());
    dns_.Spawn(RelayDnsPacket(dns_.Ctx(), std::move(block), payload.size(), destination, std::move(writer)),
               "tun dns hijack");
    return;
  }
  pool::Bytes block = pool::Get(static_cast<std::int64_t>(std::max<size_t>(payload.size(), 1)));
  std::memcpy(block.data(), payload.data(), payload.size());
  auto packet = std::make_shared<TunPacket>(std::move(block), payload.size(), source, std::move(writer));
  const auto& config = bridge_->Config();
  auto m = std::make_shared<constant::Metadata>();
  m->network = constant::NetWork::kUDP;
  m->type = config.type;
  // The metadata carries unmapped addresses, while the packet keeps the source as the stack
  // delivered it. The configured additions are applied afterwards, to metadata that already has
  // both ends.
  adapter::inbound::ApplyAdditions(*m, {adapter::inbound::WithDstAddr(net::SocketAddr("udp", Unmapped(destination))),
                                        adapter::inbound::WithSrcAddr(net::SocketAddr("udp", Unmapped(source)))});
  adapter::inbound::ApplyAdditions(*m, config.additions);
  config.tunnel->HandleUDPPacket(std::move(packet), std::move(m));
}

// Success with an empty route means that nothing is forwarded, so a caller has to tell three
// results apart: an error, an empty route and a usable one.
Result<tun::DirectRoutePtr> ListenerHandler::PrepareConnection(const std::string& network, netip::AddrPort source,
                                                               netip::AddrPort destination, tun::EchoReplySink replies,
                                                               Duration) {
  if (network != "icmp") return tun::DirectRoutePtr();
  bool forward = !DisableICMPForwarding;
  if (forward) {
    // A fake IP has no real host behind it to answer a forwarded ping, so the stack has to reply.
    // With no mapper installed this check is skipped.
    if (auto mapper = component::resolver::DefaultHostMapper.load(); mapper && mapper->IsFakeIP(destination.addr())) {
      forward = false;
    }
  }
  const std::string src = source.addr().String(), dst = destination.addr().String();
  if (!forward) {
    log::Infoln("[ICMP] %s %s --> %s using fake ping echo", network, src, dst);
    return tun::DirectRoutePtr();
  }
  log::Infoln("[ICMP] %s %s --> %s using DIRECT", network, src, dst);
  auto route =
      icmp_.Connect(destination.addr(), component::dialer::ICMPControl(destination.addr()), std::move(replies));
  if (!route) {
    log::Warnln("[ICMP] failed to connect to %s", dst);
    return Fail(route.error());
  }
  log::Debugln("[ICMP] success connect to %s", dst);
  return route;
}

void ListenerHandler::NewError(const Error& err) { bridge_->NewError(err); }

Error defaultInterfaceFinder::Update() {
  iface::FlushCache();
  auto c = iface::GetCache();
  return c ? Error() : c.error();
}

Result<iface::InterfacePtr> defaultInterfaceFinder::ByName(const std::string& name) {
  // At most two rounds: a miss reloads the cache only if the system knows the name, and the second
  // result is final. Unknown names thus cost no reload.
  for (int round = 0;; ++round) {
    auto r = iface::ResolveInterface(name);
    if (r || round > 0) return r;
    if (::if_nametoindex(name.c_str()) == 0) return r;  // the system knows none either
    if (Error e = Update()) return Fail(e);
  }
}

Result<iface::InterfacePtr> defaultInterfaceFinder::ByIndex(int index) {
  for (int round = 0;; ++round) {
    auto cache = iface::GetCache();
    if (!cache) return Fail(cache.error());
    for (const auto& [name, rec] : (*cache)->All()) {
      if (rec->Index == index) return rec;
    }
    char buf[IF_NAMESIZE];
    // The sign is tested before the cast, which would turn -1 into a huge index. An index the
    // system cannot name fails at once, without a reload.
    if (round > 0 || index <= 0 || !::if_indextoname(static_cast<unsigned>(index), buf)) {
      return Fail(iface::ErrIfaceNotFound());
    }
    if (Error e = Update()) return Fail(e);
  }
}

Result<iface::InterfacePtr> defaultInterfaceFinder::ByAddr(const netip::Addr& addr) {
  return iface::ResolveInterfaceByAddr(addr);
}

std::shared_ptr<defaultInterfaceFinder> DefaultInterfaceFinder() {
  static const auto finder = std::make_shared<defaultInterfaceFinder>();
  return finder;
}

std::string cDialerInterfaceFinder::DefaultInterfaceName(const netip::Addr& destination) const {
  // The interface found for the address itself wins; the monitor's default is asked only when that
  // lookup fails, and the monitor may be null.
  if (auto r = DefaultInterfaceFinder()->ByAddr(destination)) return (*r)->Name;
  if (defaultInterfaceMonitor) return defaultInterfaceMonitor->DefaultInterfaceName();
  return "";
}

std::string cDialerInterfaceFinder::FindInterfaceName(const netip::Addr& destination) {
  const netip::Addr candidates[] = {destination, netip::Addr::IPv4Unspecified(), netip::Addr::IPv6Unspecified()};
  const std::string dst = destination.String();
  for (const auto& candidate : candidates) {
    const std::string name = DefaultInterfaceName(candidate);
    if (name == tunName) {
      log::Warnln("[TUN] Auto detect interface for %s get same name with tun", dst);
    } else if (name.empty() || name == "<nil>") {
      log::Warnln("[TUN] Auto detect interface for %s get empty name.", dst);
    } else {
      log::Debugln("[TUN] Auto detect interface for %s --> %s", dst, name);
      return name;
    }
  }
  log::Warnln("[TUN] Auto detect interface for %s failed, return '<invalid>' to avoid lookback", dst);
  return "<invalid>";
}

}  // namespace harlix::listener::sing_tun

#pragma GCC diagnostic pop
