/*
 * Runs a WireGuard tunnel as an outbound proxy: TCP and UDP flows enter a user-space network
 * stack, whose IP packets the device encrypts and the bind sends to the peers as UDP messages.
 * Incoming messages take the same path backwards, from the bind's receive task through the device
 * into the stack. Construction only checks the options and connects these parts; the first dial or
 * listen resolves the peers, configures the device and starts the bind's tasks. Later dials may
 * refresh peer addresses that have changed. The stack, the device and the bind belong to the
 * adapter, and the callbacks between them hold weak references.
 */
#include "Harlix/adapter/outbound/wireguard.h"

#include <array>
#include <chrono>
#include <cstring>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/util.h"
#include "Harlix/common/convert/base64.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/netstack/netstack.h"
#include "Harlix/component/proxydialer/proxydialer.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/component/slowdown/slowdown.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/wireguard/device.h"

namespace harlix::adapter::outbound {

namespace wg = transport::wireguard;

namespace {

// Applies when the entry gives no MTU, that is, when it is 0.
constexpr int kDefaultMtu = 1408;
constexpr size_t kSendQueue = 1024;
constexpr auto kTickInterval = std::chrono::milliseconds(250);

// The steady clock does not jump when the system time is set, so the refresh interval stays right.
// Only differences between two readings have a meaning.
std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "<message>: <cause>", wrapping the cause.
Error WithCause(std::string message, const Error& cause) {
  // The kind of the cause is passed on as well, because Report decides by it whether an error is
  // just a normal close.
  return Error::Wrap(message + ": " + cause.Text(), cause, cause.Kind());
}

// Standard base64 of a key turned into lower-case hexadecimal.
Result<std::string> KeyHex(const std::string& b64, const std::string& what) {
  auto raw = common::convert::DecodeBase64With(b64, common::convert::Base64Alphabet::kStd, true);
  if (!raw) return Fail(WithCause(what, Error::New("illegal base64 data", ErrorKind::kInvalid)));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Each byte gives two digits, the high half first: 0xAF becomes "af". The loop variable is
  // unsigned so that bytes from 0x80 up do not turn into negative indexes.
  for (unsigned char c : *raw) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// The AmneziaWG keys that are not zero or empty, one "key=value" line each,
// in the device's order.
std::string AmneziaLines(const AmneziaWGOption& a) {
  // Zero and empty mean "not set", so such keys are left out altogether: jc = 4 with s1 = 0 yields
  // only "jc=4".
  std::string out;
  const std::pair<const char*, int> ints[] = {{"jc", a.jc}, {"jmin", a.jmin}, {"jmax", a.jmax}, {"s1", a.s1},
                                              {"s2", a.s2}, {"s3", a.s3},     {"s4", a.s4}};
  for (const auto& [key, v] : ints) {
    if (v != 0) out += std::string(key) + "=" + std::to_string(v) + "\n";
  }
  const std::pair<const char*, const std::string*> texts[] = {
      {"h1", &a.h1}, {"h2", &a.h2}, {"h3", &a.h3}, {"h4", &a.h4}, {"i1", &a.i1}, {"i2", &a.i2},
      {"i3", &a.i3}, {"i4", &a.i4}, {"i5", &a.i5}, {"j1", &a.j1}, {"j2", &a.j2}, {"j3", &a.j3}};
  for (const auto& [key, v] : texts) {
    if (!v->empty()) out += std::string(key) + "=" + *v + "\n";
  }
  if (a.itime != 0) out += "itime=" + std::to_string(a.itime) + "\n";
  return out;
}

// The address is unmapped first, so a prefix written as ::ffff:a.b.c.d counts as IPv4. Callers use
// "any is IPv4" and "not all are IPv4" to learn which families the tunnel has.
bool IsV4(const netip::Prefix& p) { return p.addr().Unmap().Is4(); }

}  // namespace

// The UDP side of the device: one packet connection through the adapter's
// dialer (connected to the single peer, or unconnected for several), the
// reserved bytes of the messages, and the tasks that send, receive and run
// the device's timers.
class WireGuardBind : public std::enable_shared_from_this<WireGuardBind> {
 public:
  // The reserved bytes are taken only when there are exactly three; otherwise they stay zero,
  // which is how an entry without them is represented.
  WireGuardBind(std::string name, component::proxydialer::ToolkitDialerPtr dialer, bool connected,
                std::vector<std::uint8_t> reserved)
      : name_(std::move(name)), dialer_(std::move(dialer)), connected_(connected), queue_(kSendQueue) {
    if (reserved.size() == 3) std::memcpy(reserved_.data(), reserved.data(), 3);
  }

  // GenIpcConf calls this on the first setup and again when a refresh finds a new address. The
  // loops read the value anew for each message, so they need no restart.
  void SetConnectAddr(const netip::AddrPort& a) {
    std::lock_guard lk(mu_);
    connect_addr_ = a;
  }
  // `r` must hold at least three bytes, which the caller checks. The key is the text form of the
  // address, and the send loop has to build the same text to find the entry.
  void SetEndpointReserved(const netip::AddrPort& ep, const std::vector<std::uint8_t>& r) {
    std::lock_guard lk(mu_);
    std::array<std::uint8_t, 3> v{};
    std::memcpy(v.data(), r.data(), 3);
    endpoint_reserved_[ep.String()] = v;
  }
  void ClearEndpointReserved() {
    std::lock_guard lk(mu_);
    endpoint_reserved_.clear();
  }
  // An atomic flag, since the send and receive loops read it without taking the lock.
  void SetReservedEnabled(bool on) { reserved_enabled_ = on; }

  // A message of the device for `endpoint`; dropped when the queue is full.
  void Queue(std::vector<std::uint8_t> msg, const netip::AddrPort& endpoint) {
    // TrySend does not wait: this is called from the device's callback, which is a plain function
    // and cannot suspend. A dropped message is no worse than a lost UDP datagram.
    queue_.TrySend(Outgoing{std::move(msg), endpoint});
  }

  // Runs once, after the device has accepted its configuration. device_ must be set before the
  // tasks are spawned because they use it without a lock. Each task holds a reference to the bind,
  // which therefore lives until Close ends the loops.
  void Start(std::shared_ptr<wg::Device> device) {
    device_ = std::move(device);
    auto self = shared_from_this();
    tasks_.Spawn(SendLoop(self), "wireguard send");
    tasks_.Spawn(RecvLoop(self), "wireguard receive");
    tasks_.Spawn(TickLoop(self), "wireguard timers");
  }

  // Closing the queue ends the wait of the send loop, and stopping the group ends the others
  // through its context. ReadFrom takes no context, so a receive loop waiting there is reached by
  // closing the connection.
  void Close() {
    queue_.Close();
    tasks_.Stop();
    std::lock_guard lk(mu_);
    if (conn_) conn_->Close();
    conn_.reset();
  }

 private:
  struct Outgoing {
    std::vector<std::uint8_t> bytes;
    netip::AddrPort endpoint;
  };

  // Close makes the loops fail with closed or canceled errors as a matter of course; those go to
  // the debug log so that a normal stop does not look like a failure.
  void Report(const Error& e) {
    if (e.Is(errors::Closed()) || e.Is(errors::Canceled()) || e.Kind() == ErrorKind::kClosed ||
        e.Kind() == ErrorKind::kCanceled) {
      log::Debugln("[WG](%s) connection closed: %s", name_, e.Text());
    } else {
      log::Errorln("[WG](%s) %s", name_, e.Text());
    }
  }

  // The packet connection, opened when there is none: towards the connect
  // address, or in unconnected mode the endpoint of the message to send.
  Task<Result<net::NetPacketConnPtr>> Conn(netip::AddrPort endpoint) {
    // Held across the dial, so that two callers cannot open two connections. mu_ is a plain mutex
    // and must not be held while the coroutine is suspended, hence the separate lock.
    auto guard = co_await open_mu_.Lock();
    netip::AddrPort target = endpoint;
    {
      std::lock_guard lk(mu_);
      if (conn_) co_return conn_;
      if (connected_) target = connect_addr_;
    }
    // In unconnected mode the first message's endpoint is only used to open the connection; later
    // messages for other peers share it and name their own address in WriteTo.
    auto pc = co_await dialer_->ListenPacket(tasks_.Ctx(), net::SocketAddr("udp", target));
    if (!pc) co_return Fail(WithCause("connect to server", pc.error()));
    std::lock_guard lk(mu_);
    conn_ = *pc;
    // Wakes the receive loop. The notification is given under mu_, so it cannot fall between that
    // loop's check of conn_ and its wait.
    opened_.NotifyAll();
    co_return conn_;
  }

  // Both loops can fail on the same connection. Comparing with conn_ makes the second call do
  // nothing, instead of closing a replacement that was opened in between.
  void Drop(const net::NetPacketConnPtr& pc) {
    std::lock_guard lk(mu_);
    if (conn_ == pc) {
      conn_->Close();
      conn_.reset();
    }
  }

  static Task<void> SendLoop(std::shared_ptr<WireGuardBind> self) {
    for (;;) {
      auto item = co_await self->queue_.Recv(kNoDeadline, self->tasks_.Ctx().get());
      // Nothing is received once the queue is closed or the tasks are canceled, and this is how
      // the loop ends.
      if (!item) co_return;
      auto pc = co_await self->Conn(item->endpoint);
      if (!pc) {
        self->Report(pc.error());
        // The message is given up but the loop goes on, so the next message tries to open the
        // connection again.
        continue;
      }
      netip::AddrPort to = item->endpoint;
      // Writes the reserved bytes into positions 1 to 3, which WireGuard leaves zero: 01 00 00 00
      // with the reserved bytes 10, 20, 30 goes out as 01 0a 14 1e. The lookup needs the endpoint
      // chosen by the device, so it comes before `to` is replaced below. Endpoints without an
      // entry get the common bytes.
      if (self->reserved_enabled_ && item->bytes.size() > 3) {
        std::lock_guard lk(self->mu_);
        auto it = self->endpoint_reserved_.find(to.String());
        const auto& r = it != self->endpoint_reserved_.end() ? it->second : self->reserved_;
        std::memcpy(item->bytes.data() + 1, r.data(), 3);
      }
      // With a single peer the current connect address is used, so a refreshed address also
      // applies to messages that were already queued.
      if (self->connected_) {
        std::lock_guard lk(self->mu_);
        to = self->connect_addr_;
      }
      std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(item->bytes.data()), item->bytes.size());
      auto n = co_await (*pc)->WriteTo(bytes, net::SocketAddr("udp", to));
      if (!n) {
        self->Report(WithCause("connect to server", n.error()));
        // After a failed write the connection is discarded, and the next message opens a new one.
        self->Drop(*pc);
      }
    }
  }

  static Task<void> RecvLoop(std::shared_ptr<WireGuardBind> self) {
    // Larger than the largest possible UDP payload, so a message is never cut short.
    std::vector<std::byte> buf(65536);
    const ContextPtr& ctx = self->tasks_.Ctx();
    while (!ctx->Done()) {
      net::NetPacketConnPtr pc;
      {
        std::unique_lock lk(self->mu_);
        // The sender opens the connection with the first message.
        while (!self->conn_ && !ctx->Done()) co_await self->opened_.Wait(lk, kNoDeadline, ctx.get());
        // A copy is taken so that the read below runs without the lock and the connection stays
        // alive even if Drop removes it meanwhile.
        pc = self->conn_;
      }
      // Empty when the wait ended because of a stop; the loop condition then leaves the loop.
      if (!pc) continue;
      auto got = co_await pc->ReadFrom(buf);
      if (!got) {
        // A read that fails during a stop is expected and is not reported.
        if (ctx->Done()) co_return;
        self->Report(WithCause("read packet", got.error()));
        self->Drop(pc);
        continue;
      }
      auto msg = std::span(reinterpret_cast<std::uint8_t*>(buf.data()), got->first);
      // Undoes the peer's marking: the device expects these three bytes to be zero.
      if (self->reserved_enabled_ && msg.size() > 3) std::memset(msg.data() + 1, 0, 3);
      netip::AddrPort from = got->second.AddrPort();
      // With a single peer the source is taken to be the connect address, whatever the connection
      // reports; the same address replaces a source that has no valid IP and port.
      if (self->connected_ || !from.IsValid()) {
        std::lock_guard lk(self->mu_);
        from = self->connect_addr_;
      }
      from = netip::AddrPort(from.addr().Unmap(), from.port());
      self->device_->Receive(msg, from);
    }
  }

  static Task<void> TickLoop(std::shared_ptr<WireGuardBind> self) {
    // This event is never set. Waiting for it serves as a sleep that ends at the deadline or as
    // soon as the context is canceled, and the check afterwards avoids a tick during a stop.
    Event never;
    const ContextPtr& ctx = self->tasks_.Ctx();
    while (!ctx->Done()) {
      co_await never.Wait(RuntimeNow() + kTickInterval, ctx.get());
      if (!ctx->Done()) self->device_->Tick();
    }
  }

  const std::string name_;
  component::proxydialer::ToolkitDialerPtr dialer_;
  const bool connected_;
  // The bytes for endpoints that have no entry in endpoint_reserved_.
  std::array<std::uint8_t, 3> reserved_{};
  std::atomic<bool> reserved_enabled_{true};
  // The bind owns a share of the device, while the device's callback reaches the bind through a
  // weak reference, so the two do not keep each other alive.
  std::shared_ptr<wg::Device> device_;
  Chan<Outgoing> queue_;
  TaskGroup tasks_;
  AsyncMutex open_mu_;
  // Guards connect_addr_, conn_ and endpoint_reserved_. It is released before every read, write or
  // dial.
  std::mutex mu_;
  CondVar opened_;
  netip::AddrPort connect_addr_;
  net::NetPacketConnPtr conn_;
  std::map<std::string, std::array<std::uint8_t, 3>> endpoint_reserved_;
};

Result<std::vector<netip::Prefix>> WireGuardOption::Prefixes() const {
  std::vector<netip::Prefix> out;
  struct Family {
    const std::string& text;
    const char* suffix;
    const char* error;
  } families[] = {{ip, "/32", "ip address parse error"}, {ipv6, "/128", "ipv6 address parse error"}};
  for (const Family& f : families) {
    if (f.text.empty()) continue;
    std::string t = f.text.find('/') == std::string::npos ? f.text + f.suffix : f.text;
    auto p = netip::Prefix::Parse(t);
    if (!p) return Fail(WithCause(f.error, p.error()));
    out.push_back(*p);
  }
  if (out.empty()) return Fail(Error::New("missing local address", ErrorKind::kInvalid));
  return out;
}

WireGuard::WireGuard(BaseOption base, WireGuardOption option) : Base(std::move(base)), option_(std::move(option)) {}

WireGuard::~WireGuard() { Close(); }

// The destructor calls this too, so it can run twice and on an adapter whose construction stopped
// halfway; hence the null checks. After it, OwnResolver returns null.
Error WireGuard::Close() {
  {
    std::lock_guard lk(resolver_mu_);
    resolver_.reset();
  }
  if (device_) device_->Close();
  if (bind_) bind_->Close();
  if (tun_device_) tun_device_->Close();
  return Error();
}

namespace {

// The AmneziaWG keys this device does not build (the padding of cookie and
// transport messages, the signature packets and their interval); a peer
// that expects them would never complete a handshake, so an entry that sets
// one fails at once instead of being accepted and ignored.
Error CheckAmneziaKeys(const AmneziaWGOption& a) {
  std::string set;
  // Collects every key that is set, so one message names them all: with s3 and i1 set, the list
  // reads "s3, i1".
  auto note = [&set](const char* key, bool on) {
    if (!on) return;
    if (!set.empty()) set += ", ";
    set += key;
  };
  note("s3", a.s3 != 0);
  note("s4", a.s4 != 0);
  const std::pair<const char*, const std::string*> texts[] = {{"i1", &a.i1}, {"i2", &a.i2}, {"i3", &a.i3},
                                                              {"i4", &a.i4}, {"i5", &a.i5}, {"j1", &a.j1},
                                                              {"j2", &a.j2}, {"j3", &a.j3}};
  for (const auto& [key, value] : texts) note(key, !value->empty());
  note("itime", a.itime != 0);
  if (set.empty()) return Error();
  return Errorf("amnezia-wg-option: %s not supported (this device takes jc, jmin, jmax, s1, s2 and h1-h4)", set);
}

}  // namespace

// Checks the whole entry and builds the stack, device and bind without resolving any peer. On an
// early return the half-built adapter is destroyed, which closes whatever already exists.
Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option) {
  if (option.amnezia_wg_option) {
    if (Error e = CheckAmneziaKeys(*option.amnezia_wg_option)) return Fail(e);
  }
  BaseOption base = BaseOptionFrom(option.name, option.peer.server, option.peer.port, constant::AdapterType::kWireGuard,
                                   option.udp, option.basic);
  auto adapter = std::shared_ptr<WireGuard>(new WireGuard(base, option));
  // A reference to the adapter's own copy. The keys are rewritten in it from base64 to
  // hexadecimal, the form that GenIpcConf later writes out unchanged.
  WireGuardOption& opt = adapter->option_;

  auto plain = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(adapter->DialOptions()));
  auto dialer = component::proxydialer::NewSlowDownToolkitDialer(
      component::proxydialer::NewByNameToolkitDialer(opt.basic.dialer_proxy, plain), component::slowdown::New());

  // Checked before the bind is made, because its constructor would turn any other length into
  // zeros without an error.
  if (!opt.peer.reserved.empty() && opt.peer.reserved.size() != 3)
    return Fail(Errorf("invalid reserved value, required 3 bytes, got %d", int(opt.peer.reserved.size())));
  // With no list, or a list of one, there is a fixed address to connect to. From two peers on,
  // connect_addr_ stays empty and the bind runs unconnected.
  if (opt.peers.size() < 2) {
    const WireGuardPeerOption& p = opt.peers.size() == 1 ? opt.peers[0] : opt.peer;
    adapter->connect_addr_ = std::pair{p.server, p.port};
  }
  adapter->bind_ = std::make_shared<WireGuardBind>(opt.name, dialer, opt.peers.size() < 2, opt.peer.reserved);

  auto prefixes = opt.Prefixes();
  if (!prefixes) return Fail(prefixes.error());
  adapter->local_prefixes_ = *prefixes;

  auto priv = KeyHex(opt.private_key, "decode private key");
  if (!priv) return Fail(priv.error());
  opt.private_key = *priv;
  // A list of peers takes precedence: the single `peer` keys are then neither decoded nor sent to
  // the device.
  if (!opt.peers.empty()) {
    for (size_t i = 0; i < opt.peers.size(); ++i) {
      WireGuardPeerOption& p = opt.peers[i];
      auto pub = KeyHex(p.public_key, Sprintf("decode public key for peer %d", int(i)));
      if (!pub) return Fail(pub.error());
      p.public_key = *pub;
      if (!p.pre_shared_key.empty()) {
        auto psk = KeyHex(p.pre_shared_key, Sprintf("decode pre shared key for peer %d", int(i)));
        if (!psk) return Fail(psk.error());
        p.pre_shared_key = *psk;
      }
      // A listed peer must say which addresses it carries. The single peer needs no such list,
      // since GenIpcConf gives it the default routes.
      if (p.allowed_ips.empty()) return Fail(Errorf("missing allowed_ips for peer %d", int(i)));
      if (!p.reserved.empty() && p.reserved.size() != 3)
        return Fail(
            Errorf("invalid reserved value for peer %d, required 3 bytes, got %d", int(i), int(p.reserved.size())));
    }
  } else {
    auto pub = KeyHex(opt.peer.public_key, "decode peer public key");
    if (!pub) return Fail(pub.error());
    opt.peer.public_key = *pub;
    if (!opt.peer.pre_shared_key.empty()) {
      auto psk = KeyHex(opt.peer.pre_shared_key, "decode pre shared key");
      if (!psk) return Fail(psk.error());
      opt.peer.pre_shared_key = *psk;
    }
  }

  // The stack and the device reach each other through weak references, so
  // that neither keeps the other alive past the adapter; the device is made
  // after the stack and put in its slot before any traffic.
  auto device_slot = std::make_shared<std::weak_ptr<wg::Device>>();
  // The output callback owns the slot, but the slot holds only a weak reference. Until the device
  // is put in it, lock() returns null and packets from the stack are dropped.
  auto stack = component::netstack::Interface::Create({.addresses = adapter->local_prefixes_,
                                                       .mtu = opt.mtu == 0 ? kDefaultMtu : opt.mtu,
                                                       .output = [device_slot](std::span<const std::uint8_t> packet) {
                                                         if (auto d = device_slot->lock()) d->Send(packet);
                                                       }});
  if (!stack) return Fail(WithCause("create WireGuard device", stack.error()));
  adapter->tun_device_ = *stack;

  const std::string name = opt.name;
  std::weak_ptr<component::netstack::Interface> weak_stack = adapter->tun_device_;
  std::weak_ptr<WireGuardBind> weak_bind = adapter->bind_;
  // Both packet callbacks lock their weak reference on each call, so one that comes after the bind
  // or the stack is gone does nothing.
  wg::DeviceCallbacks callbacks{.send =
                                    [weak_bind](std::vector<std::uint8_t> msg, const netip::AddrPort& ep) {
                                      if (auto b = weak_bind.lock()) b->Queue(std::move(msg), ep);
                                    },
                                .deliver =
                                    [weak_stack](std::span<const std::uint8_t> packet) {
                                      if (auto s = weak_stack.lock()) s->Input(packet);
                                    },
                                .log =
                                    [name](bool error, const std::string& text) {
                                      if (error) {
                                        log::Errorln("[WG](%s) %s", name, text);
                                      } else {
                                        log::Debugln("[WG](%s) %s", name, text);
                                      }
                                    },
                                .now = {}};
  const bool amnezia = opt.amnezia_wg_option.has_value();
  adapter->device_ = std::make_shared<wg::Device>(std::move(callbacks), amnezia);
  *device_slot = adapter->device_;
  // With AmneziaWG options the bind leaves bytes 1 to 3 of every message as they are, in both
  // directions.
  if (amnezia) adapter->bind_->SetReservedEnabled(false);

  // The resolver is made with the adapter itself and is told whether the tunnel has an IPv6
  // address, which is so when at least one local prefix is not IPv4.
  if (opt.remote_dns_resolve && !opt.dns.empty()) {
    auto make = constant::Services()->new_proxied_resolver;
    if (!make) return Fail(Error::New("remote-dns-resolve: no DNS service in this engine", ErrorKind::kUnsupported));
    bool ipv6 = !std::all_of(adapter->local_prefixes_.begin(), adapter->local_prefixes_.end(), IsV4);
    auto r = make(opt.dns, adapter, ipv6);
    if (!r) return Fail(r.error());
    adapter->resolver_ = *r;
  }
  return adapter;
}

Task<Result<netip::AddrPort>> WireGuard::Resolve(ContextPtr ctx, const std::string& server, int port) {
  // The port comes as an int, and the cast to 16 bits below would silently wrap 65536 to 0.
  if (port < 0 || port > 65535) co_return Fail(Errorf("invalid port %d", port));
  // An address literal needs no lookup. Both ways out unmap the address, so that comparing it with
  // an earlier result does not depend on its notation.
  if (auto ip = netip::Addr::Parse(server)) co_return netip::AddrPort(ip->Unmap(), static_cast<std::uint16_t>(port));
  auto a = co_await ResolveUDPAddr(ctx, "udp", netip::JoinHostPort(server, std::to_string(port)), Options().prefer);
  if (!a) co_return Fail(a.error());
  co_return netip::AddrPort(a->AddrPort().addr().Unmap(), a->AddrPort().port());
}

// Builds the "key=value" text for the device's IpcSet. The full form holds the device keys and
// then all the peers; with update_only it holds only the peers whose address has changed and may
// be empty. It also updates server_addr_map_ and the bind's addresses on the way.
Task<Result<std::string>> WireGuard::GenIpcConf(ContextPtr ctx, bool update_only) {
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append("=").append(value).append("\n");
  };
  if (!update_only) {
    line("private_key", option_.private_key);
    if (option_.amnezia_wg_option) out += AmneziaLines(*option_.amnezia_wg_option);
  }
  auto peer_lines = [&](const WireGuardPeerOption& p, const netip::AddrPort& ep) {
    // The public key has to come first, since it opens a peer's section and the lines after it
    // apply to that peer. update_only=true then tells the device to change an existing peer rather
    // than add one.
    line("public_key", p.public_key);
    if (update_only) line("update_only", "true");
    line("endpoint", ep.String());
  };
  auto tail_lines = [&](const std::string& psk) {
    if (!psk.empty()) line("preshared_key", psk);
  };
  auto keepalive_line = [&] {
    if (option_.persistent_keepalive != 0)
      line("persistent_keepalive_interval", std::to_string(option_.persistent_keepalive));
  };
  if (!option_.peers.empty()) {
    for (size_t i = 0; i < option_.peers.size(); ++i) {
      const WireGuardPeerOption& p = option_.peers[i];
      auto ep = co_await Resolve(ctx, p.server, p.port);
      if (!ep) co_return Fail(WithCause(Sprintf("resolve endpoint domain for peer %d", int(i)), ep.error()));
      std::string key = netip::JoinHostPort(p.server, std::to_string(p.port));
      auto it = server_addr_map_.find(key);
      // Compares with the address stored by the previous run; a peer seen for the first time is
      // never the same.
      bool same = it != server_addr_map_.end() && it->second == *ep;
      if (same && update_only) continue;
      server_addr_map_[key] = *ep;
      // A list of one runs the bind in connected mode, so the bind must learn the address as well
      // as the device.
      if (option_.peers.size() == 1) bind_->SetConnectAddr(*ep);
      peer_lines(p, *ep);
      if (p.reserved.size() == 3) bind_->SetEndpointReserved(*ep, p.reserved);
      // A refresh stops at the endpoint: keys, allowed addresses and keepalive are already in the
      // device.
      if (update_only) continue;
      tail_lines(p.pre_shared_key);
      for (const auto& a : p.allowed_ips) line("allowed_ip", a);
      keepalive_line();
    }
    co_return out;
  }
  // Safe to dereference: NewWireGuard sets connect_addr_ for every entry without a peer list.
  auto ep = co_await Resolve(ctx, connect_addr_->first, connect_addr_->second);
  if (!ep) co_return Fail(WithCause("resolve endpoint domain", ep.error()));
  std::string key = netip::JoinHostPort(connect_addr_->first, std::to_string(connect_addr_->second));
  auto it = server_addr_map_.find(key);
  bool same = it != server_addr_map_.end() && it->second == *ep;
  if (same && update_only) co_return std::string();
  server_addr_map_[key] = *ep;
  bind_->SetConnectAddr(*ep);
  peer_lines(option_.peer, *ep);
  if (update_only) co_return out;
  tail_lines(option_.peer.pre_shared_key);
  bool v4 = std::any_of(local_prefixes_.begin(), local_prefixes_.end(), IsV4);
  bool v6 = !std::all_of(local_prefixes_.begin(), local_prefixes_.end(), IsV4);
  if (v4) line("allowed_ip", "0.0.0.0/0");
  if (v6) line("allowed_ip", "::/0");
  keepalive_line();
  co_return out;
}

std::string WireGuard::IpcGet() const { return device_ ? device_->IpcGet() : std::string(); }

Task<Error> WireGuard::Init0(ContextPtr ctx) {
  // The quick way out once the tunnel is up. The acquire load pairs with the release store at the
  // end, and the check is repeated under the lock because another dial may have finished the setup
  // meanwhile.
  if (init_ok_.load(std::memory_order_acquire)) co_return Error();
  auto guard = co_await init_mutex_.Lock();
  if (init_ok_.load(std::memory_order_acquire)) co_return Error();
  // A configuration the device has refused would be refused again, so that error is kept for good.
  // A failed lookup is not stored, and the next dial tries again.
  if (init_err_) co_return init_err_;
  // An earlier attempt may have stopped after resolving some of the peers; its leftovers are
  // cleared first.
  bind_->ClearEndpointReserved();
  server_addr_map_.clear();
  auto text = co_await GenIpcConf(ctx, false);
  if (!text) co_return text.error();
  if (Error e = device_->IpcSet(*text)) {
    init_err_ = WithCause("setup wireguard", e);
    co_return init_err_;
  }
  server_addr_time_.store(SteadyNanos());
  // The tasks start only after the device is configured. init_ok_ is set last, so no dial passes
  // the quick check before the tunnel can carry its traffic.
  bind_->Start(device_);
  init_ok_.store(true, std::memory_order_release);
  co_return Error();
}

Task<void> WireGuard::UpdateServerAddr(ContextPtr ctx) {
  if (option_.refresh_server_ip_interval <= 0) co_return;
  // The option is in seconds: 60 becomes 60,000,000,000 nanoseconds. The arithmetic is done in 64
  // bits because that exceeds a 32-bit int.
  std::int64_t interval = std::int64_t(option_.refresh_server_ip_interval) * 1'000'000'000;
  if (SteadyNanos() - server_addr_time_.load() <= interval) co_return;
  // If another dial is already refreshing, this one goes on with the present addresses instead of
  // waiting.
  auto guard = server_addr_mutex_.TryLock();
  if (!guard) co_return;
  auto text = co_await GenIpcConf(ctx, true);
  // On failure the time is left as it was, so the next dial tries the refresh again.
  if (!text) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to generate wireguard ipc conf: %s", Name(), text.error().Text());
    co_return;
  }
  if (Error e = device_->IpcSet(*text)) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to update wireguard ipc conf: %s", Name(), e.Text());
    co_return;
  }
  server_addr_time_.store(SteadyNanos());
}

// Called at the start of every dial and listen, so address refreshes happen on demand and not by a
// timer. A failed refresh is only logged and does not stop the dial.
Task<Error> WireGuard::Init(ContextPtr ctx) {
  Error e = co_await Init0(ctx);
  if (e) co_return e;
  co_await UpdateServerAddr(ctx);
  co_return Error();
}

std::shared_ptr<component::resolver::Resolver> WireGuard::OwnResolver() {
  // The copy made under the lock keeps the resolver alive for the caller even if Close drops it at
  // the same time.
  std::lock_guard lk(resolver_mu_);
  return resolver_;
}

Task<Result<netip::Addr>> WireGuard::Destination(ContextPtr ctx, const constant::Metadata& metadata) {
  auto own = OwnResolver();
  // An address found earlier is used unless the tunnel has its own resolver and the host name is
  // known; then the name is resolved again through that resolver and the earlier address is
  // ignored.
  if (metadata.Resolved() && (!own || metadata.host.empty())) co_return metadata.dst_ip.Unmap();
  bool v4 = std::any_of(local_prefixes_.begin(), local_prefixes_.end(), IsV4);
  bool v6 = !std::all_of(local_prefixes_.begin(), local_prefixes_.end(), IsV4);
  component::resolver::ResolverPtr r = own ? own : component::resolver::DefaultResolver.load();
  Result<netip::Addr> ip;
  // Asks only for the family the tunnel can carry. With both families present, either kind of
  // address will do.
  if (v4 && !v6) {
    ip = co_await component::resolver::ResolveIPv4WithResolver(ctx, metadata.host, r);
  } else if (v6 && !v4) {
    ip = co_await component::resolver::ResolveIPv6WithResolver(ctx, metadata.host, r);
  } else {
    ip = co_await component::resolver::ResolveIPWithResolver(ctx, metadata.host, r);
  }
  if (!ip) co_return Fail(ip.error());
  co_return ip->Unmap();
}

Task<Error> WireGuard::ResolveUDP(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  // Nothing to do without a host name, or when the address is known and there is no own resolver.
  // Otherwise the result is written into the caller's record, which ListenPacketContext reads
  // next.
  if ((metadata->Resolved() && !OwnResolver()) || metadata->host.empty()) co_return Error();
  auto ip = co_await Destination(ctx, *metadata);
  if (!ip) co_return Errorf("can't resolve ip: %w", ip.error());
  metadata->dst_ip = *ip;
  co_return Error();
}

Task<Result<constant::ConnPtr>> WireGuard::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  Error e = co_await Init(ctx);
  if (e) co_return Fail(e);
  auto ip = co_await Destination(ctx, *metadata);
  if (!ip) co_return Fail(ip.error());
  // Only the port is taken from the record. The address is the one from Destination, and the
  // record itself stays unchanged, unlike on the UDP path.
  netip::AddrPort dst(*ip, metadata->AddrPort().port());
  auto c = co_await tun_device_->DialTcp(ctx, dst);
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail(Error::New("conn is nil"));
  co_return NewConn(*c, *this);
}

Task<Result<constant::PacketConnPtr>> WireGuard::ListenPacketContext(ContextPtr ctx,
                                                                     const constant::MetadataPtr& metadata) {
  Error e = co_await Init(ctx);
  if (e) co_return Fail(e);
  e = co_await ResolveUDP(ctx, metadata);
  if (e) co_return Fail(e);
  // The socket's family follows the destination, so this has to come after ResolveUDP; a mapped
  // IPv4 address counts as IPv4.
  auto pc = tun_device_->ListenUdp(metadata->AddrPort().addr().Unmap().Is4() ? 4 : 6);
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error::New("packetConn is nil"));
  co_return NewPacketConn(*pc, std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

}  // namespace harlix::adapter::outbound
