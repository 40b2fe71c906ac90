#include "Harlix/component/tun/stack.h"

#include <pthread.h>

#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/spread_listener.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/tun/packet.h"
#include "Harlix/component/tun/tcp_nat.h"
#include "Harlix/component/tun/user_stack.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::component::tun {
namespace {

constexpr auto kIcmpFlowIdle = std::chrono::seconds(60);
constexpr auto kIcmpTimeout = std::chrono::seconds(30);

// Writes a packet the stack made itself: with an offload header in front
// when the device wants one (all zero: nothing left to complete).
Error WriteOut(Device& device, std::span<const std::byte> packet) {
  const size_t h = device.HeaderSize();
  if (h == 0) return device.Write(packet);
  thread_local std::vector<std::byte> frame;
  frame.assign(h, std::byte{0});
  frame.insert(frame.end(), packet.begin(), packet.end());
  return device.Write(frame);
}

netip::AddrPort Unmapped(const netip::AddrPort& a) { return netip::AddrPort(a.addr().Unmap(), a.port()); }

// Replies to one UDP flow, written into the device as whole packets. An
// endpoint-independent NAT keeps one flow per client address and takes
// replies from anywhere; otherwise each destination of the client is a flow
// of its own, which takes replies from that destination only.
class UdpReplyWriter final : public PacketWriter {
 public:
  UdpReplyWriter(DevicePtr device, netip::AddrPort client, netip::AddrPort destination, bool endpoint_independent,
                 Duration idle)
      : device_(std::move(device)),
        client_(std::move(client)),
        destination_(Unmapped(destination)),
        endpoint_independent_(endpoint_independent),
        idle_(idle) {}
  std::string FlowKey() const override {
    const std::string client = net::SocketAddr("udp", client_).String();
    return endpoint_independent_ ? client : client + " " + destination_.String();
  }
  Duration IdleTimeout() const override { return idle_; }
  Error WritePacket(std::span<const std::byte> payload, const netip::AddrPort& source) override {
    if (!endpoint_independent_ && Unmapped(source) != destination_) return {};
    thread_local std::vector<std::byte> packet;
    netip::AddrPort from = source;
    // A reply from an IPv4 address to an IPv6 client travels as mapped.
    if (from.addr().Is4() && client_.addr().Is6()) {
      auto b = from.addr().As16();
      from = netip::AddrPort(netip::Addr::From16(b), from.port());
    } else if (from.addr().Is4In6() && client_.addr().Is4()) {
      from = netip::AddrPort(from.addr().Unmap(), from.port());
    }
    if (!BuildUDP(packet, from, client_, payload)) return Error::New("udp reply does not fit the client's family");
    return WriteOut(*device_, packet);
  }

 private:
  DevicePtr device_;
  const netip::AddrPort client_;
  const netip::AddrPort destination_;
  const bool endpoint_independent_;
  const Duration idle_;
};

// One family's kernel side: the device address the listener is bound to
// and the stack's own source address for translated connections.
struct Side {
  netip::Addr device_addr;
  netip::Addr nat_source;
  std::uint16_t listen_port = 0;
  std::unique_ptr<common::socket::SpreadListener> listener;
};

// Which protocols terminate in the engine's own TCP/IP stack rather than
// the kernel ("system": neither; UDP is then served from the parsed packets).
struct StackKind {
  bool user_tcp = false;
  bool user_udp = false;
};

class SystemStack final : public Stack, public std::enable_shared_from_this<SystemStack> {
 public:
  SystemStack(StackOptions options, StackKind kind)
      : options_(std::move(options)), kind_(kind), nat_(options_.tcp_nat_capacity) {}
  ~SystemStack() override { Close(); }

  Error Start() override {
    if (kind_.user_tcp || kind_.user_udp) {
      if (Error e = StartUserStack()) return e;
    }
    for (auto* list : {&options_.device_options.inet4_address, &options_.device_options.inet6_address}) {
      if (list->empty() || kind_.user_tcp) continue;
      const netip::Prefix& p = list->front();
      Side side;
      side.device_addr = p.addr();
      side.nat_source = p.addr().Next();
      // The listener sees translated connections only; each is served on the
      // worker that accepted it.
      std::weak_ptr<SystemStack> weak = weak_from_this();
      auto serve = [weak](std::shared_ptr<common::socket::TcpConn> conn) -> Task<void> {
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->Serve(std::move(conn));
      };
      auto l = common::socket::SpreadListener::Listen(netip::AddrPort(side.device_addr, 0), serve);
      if (!l) return Errorf("listen on %s: %w", side.device_addr.String(), l.error());
      side.listen_port = (*l)->Addr().AddrPort().port();
      side.listener = std::move(*l);
      (p.addr().Is4() ? v4_ : v6_) = std::move(side);
    }
    for (int q = 0; q < options_.device->Queues(); ++q) readers_.emplace_back([this, q] { ReadLoop(q); });
    return {};
  }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    if (options_.device) options_.device->Close();  // ends the read loop
    for (auto& r : readers_) {
      if (r.joinable() && r.get_id() != std::this_thread::get_id()) r.join();
    }
    for (auto* side : {&v4_, &v6_}) {
      if (side->listener) side->listener->Close();
    }
    if (user_) user_->Close();
    std::lock_guard lk(icmp_mu_);
    for (auto& f : icmp_lru_) {
      if (f.route) f.route->Close();
    }
    icmp_lru_.clear();
    icmp_.clear();
    return {};
  }

  void HandlePacket(std::span<std::byte> packet) override { HandleFrame(0, {}, packet); }

 private:
  // One packet as read: `header` is the offload header in front of it (same
  // buffer), empty when the device has none.
  void HandleFrame(int queue, std::span<std::byte> header, std::span<std::byte> packet) {
    auto view = ParsePacket(packet);
    if (!view) return;
    packet = packet.first(view->length);
    switch (view->protocol) {
      case kProtoTCP:
        return HandleTCP(queue, header, packet, *view);
      case kProtoUDP:
        return HandleUDP(header, packet, *view);
      default:
        return HandleICMP(packet, *view);
    }
  }

  Side& SideOf(const PacketView& v) { return v.version == 4 ? v4_ : v6_; }

  void ReadLoop(int queue) {
    pthread_setname_np(pthread_self(), ("tun-read-" + std::to_string(queue)).c_str());
    const size_t h = options_.device->HeaderSize();
    std::vector<std::byte> buf(h + 65535);
    while (!closed_.load()) {
      auto n = options_.device->ReadQueue(queue, buf);
      if (!n) {
        if (closed_.load() || n.error().Is(ErrorKind::kClosed)) return;
        continue;
      }
      if (*n < h) continue;
      auto frame = std::span(buf).first(*n);
      HandleFrame(queue, frame.first(h), frame.subspan(h));
    }
  }

  // An offloaded segment (checksum to complete) keeps only its pseudo-header
  // sum in the checksum field.
  static bool Partial(std::span<const std::byte> header) {
    return !header.empty() && (std::to_integer<unsigned>(header[0]) & 1) != 0;
  }

  Error StartUserStack() {
    UserStackOptions o;
    o.addresses = options_.device_options.inet4_address;
    o.addresses.insert(o.addresses.end(), options_.device_options.inet6_address.begin(),
                       options_.device_options.inet6_address.end());
    o.mtu = options_.device_options.mtu;
    o.tcp = kind_.user_tcp;
    o.udp = kind_.user_udp;
    o.nat_capacity = options_.tcp_nat_capacity;
    o.handler = options_.handler;
    std::weak_ptr<SystemStack> weak = weak_from_this();
    o.datagram = [weak](std::span<const std::byte> payload, netip::AddrPort source, netip::AddrPort destination) {
      if (auto self = weak.lock()) self->DeliverUDP(payload, source, destination);
    };
    DevicePtr device = options_.device;
    o.write = [device](std::span<std::byte> packet) { WriteOut(*device, packet); };
    auto user = UserStack::Start(std::move(o));
    if (!user) return user.error();
    user_ = std::move(*user);
    return {};
  }

  // A translated segment goes back through the queue it was read from: the
  // kernel sends a flow's later packets, both directions, through the queue
  // that last wrote one, so each connection stays with one reader and the
  // connections spread over the readers as the kernel first placed them.
  void HandleTCP(int queue, std::span<std::byte> header, std::span<std::byte> packet, const PacketView& v) {
    const bool partial = Partial(header);
    if (kind_.user_tcp) return user_->Input(packet, v, partial);
    Side& side = SideOf(v);
    if (side.listen_port == 0) return;
    if (v.source.addr() == side.device_addr && v.source.port() == side.listen_port) {
      // The listener's segment to a translated connection: back to the client.
      if (v.destination.addr() != side.nat_source) return;
      auto s = nat_.ByPort(v.destination.port());
      if (!s) return;
      RewriteAddresses(packet, v, s->destination, s->source, partial);
    } else {
      const std::uint16_t port = nat_.Lookup(v.source, v.destination);
      RewriteAddresses(packet, v, netip::AddrPort(side.nat_source, port),
                       netip::AddrPort(side.device_addr, side.listen_port), partial);
    }
    // The header goes back as it came: the segment's layout is unchanged.
    options_.device->WriteQueue(queue, std::span(packet.data() - header.size(), header.size() + packet.size()));
  }

  Task<void> Serve(std::shared_ptr<common::socket::TcpConn> conn) {
    const auto peer = conn->RemoteAddr().AddrPort();
    auto s = nat_.ByPort(peer.port());
    if (!s || peer.addr().Unmap() != (peer.addr().Unmap().Is4() ? v4_.nat_source : v6_.nat_source)) {
      conn->Close();
      co_return;
    }
    Error e = co_await options_.handler->NewConnection(conn, s->source, s->destination);
    if (e) options_.handler->NewError(e);
    conn->Close();
  }

  void HandleUDP(std::span<std::byte> header, std::span<std::byte> packet, const PacketView& v) {
    if (kind_.user_udp) return user_->Input(packet, v, Partial(header));
    DeliverUDP(v.Payload(packet), v.source, v.destination);
  }

  // Replies are written into the device as whole packets from whatever
  // source the tunnel answers with.
  void DeliverUDP(std::span<const std::byte> payload, netip::AddrPort source, netip::AddrPort destination) {
    options_.handler->NewPacket(
        payload, source, destination,
        std::make_shared<UdpReplyWriter>(options_.device, source, destination, options_.endpoint_independent_nat,
                                         options_.udp_timeout));
  }

  // Echo flows: one decision (and direct route) per source, destination and
  // identifier, kept while echoes keep coming, the oldest evicted when full.
  struct IcmpKey {
    netip::Addr source, destination;
    std::uint16_t id;
    friend bool operator==(const IcmpKey&, const IcmpKey&) = default;
  };
  struct IcmpKeyHash {
    size_t operator()(const IcmpKey& k) const {
      size_t h = k.id;
      for (int i = 0; i < k.destination.BitLen() / 8; ++i) h = h * 131 + k.destination.data()[i];
      for (int i = 0; i < k.source.BitLen() / 8; ++i) h = h * 131 + k.source.data()[i];
      return h;
    }
  };
  struct IcmpFlow {
    IcmpKey key;
    DirectRoutePtr route;  // null: answered by the stack
    TimePoint last;
  };

  void HandleICMP(std::span<std::byte> packet, const PacketView& v) {
    const bool request = v.version == 4 ? v.icmp_type == 8 : v.icmp_type == 128;
    if (!request) return;
    IcmpKey key{v.source.addr(), v.destination.addr(), v.icmp_id};
    const auto now = Clock::now();
    DirectRoutePtr route;
    bool known = false;
    {
      std::lock_guard lk(icmp_mu_);
      if (auto it = icmp_.find(key); it != icmp_.end()) {
        if (now - it->second->last < kIcmpFlowIdle) {
          known = true;
          route = it->second->route;
          it->second->last = now;
          icmp_lru_.splice(icmp_lru_.begin(), icmp_lru_, it->second);
        } else {
          EraseFlowLocked(it->second);
        }
      }
    }
    if (!known) {
      std::weak_ptr<SystemStack> weak = weak_from_this();
      const netip::AddrPort client = v.source, target = v.destination;
      EchoReplySink sink = [weak, client, target](std::span<const std::byte> message) {
        if (auto self = weak.lock()) self->WriteEchoReply(message, target.addr(), client.addr());
      };
      auto r = options_.handler->PrepareConnection("icmp", v.source, v.destination, std::move(sink), kIcmpTimeout);
      if (!r) return;  // dropped
      route = *r;
      std::lock_guard lk(icmp_mu_);
      if (icmp_lru_.size() >= options_.icmp_flow_capacity && !icmp_lru_.empty()) {
        EraseFlowLocked(std::prev(icmp_lru_.end()));
      }
      icmp_lru_.push_front(IcmpFlow{key, route, now});
      icmp_[key] = icmp_lru_.begin();
    }
    if (route) {
      route->WritePacket(packet.subspan(v.transport_offset, v.length - v.transport_offset));
      return;
    }
    MakeEchoReply(packet, v);
    WriteOut(*options_.device, packet);
  }

  void WriteEchoReply(std::span<const std::byte> message, const netip::Addr& from, const netip::Addr& to) {
    thread_local std::vector<std::byte> packet;
    if (BuildICMP(packet, from, to, message)) WriteOut(*options_.device, packet);
  }

  void EraseFlowLocked(std::list<IcmpFlow>::iterator it) {
    if (it->route) it->route->Close();
    icmp_.erase(it->key);
    icmp_lru_.erase(it);
  }

  StackOptions options_;
  const StackKind kind_;
  std::shared_ptr<UserStack> user_;
  TcpNat nat_;
  Side v4_, v6_;
  std::vector<std::thread> readers_;  // one per device queue
  std::atomic<bool> closed_{false};
  std::mutex icmp_mu_;
  std::list<IcmpFlow> icmp_lru_;
  std::unordered_map<IcmpKey, std::list<IcmpFlow>::iterator, IcmpKeyHash> icmp_;
};

}  // namespace

Result<std::unique_ptr<Stack>> NewStack(const std::string& name, StackOptions options) {
  StackKind kind;
  if (name == "mixed") {
    kind.user_udp = true;
  } else if (name == "gvisor") {
    kind = {.user_tcp = true, .user_udp = true};
  } else if (name != "system") {
    return Fail(Errorf("unknown stack: %s", name));
  }
  if (!options.device || !options.handler) return Fail(Error::New("stack needs a device and a handler"));
  // The stack is shared with its listener's serve callbacks; the unique
  // handle owns one reference and closes it.
  struct Handle final : Stack {
    std::shared_ptr<SystemStack> s;
    ~Handle() override { s->Close(); }
    Error Start() override { return s->Start(); }
    Error Close() override { return s->Close(); }
    void HandlePacket(std::span<std::byte> p) override { s->HandlePacket(p); }
  };
  auto h = std::make_unique<Handle>();
  h->s = std::make_shared<SystemStack>(std::move(options), kind);
  return std::unique_ptr<Stack>(std::move(h));
}

}  // namespace harlix::component::tun

#pragma GCC diagnostic pop
