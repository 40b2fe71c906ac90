/*
 * Builds VLESS adapters from their options and opens TCP streams and UDP flows through them.
 * NewVless settles the options once; afterwards a connection passes through StreamTransport and
 * then StreamVless, which adds the destination record and, if configured, the encryption. UDP
 * takes the same path and is then wrapped by ListenPacketOnStreamConn, whose packet format has to
 * agree with the record StreamVless made. With gRPC, DialContext and ListenPacketContext open
 * streams on one shared transport, while the variants that are given a dialer make a connection of
 * their own.
 */
#include "Harlix/adapter/outbound/vless.h"

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/stream_dial.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/proxydialer/proxydialer.h"
#include "Harlix/component/tls/reality.h"

namespace harlix::adapter::outbound {
namespace {

namespace vl = transport::vless;
namespace vc = transport::vmessclient;

}  // namespace

// A host name wins over an IP address, so a destination that has both is sent by name. The size is
// checked before the cast because it must fit one byte: "example.com" gives 11 and then its 11
// characters, while 256 characters would wrap to 0.
Result<vl::DstAddr> ParseVlessAddr(const constant::Metadata& metadata, bool mux) {
  vl::DstAddr d;
  d.udp = metadata.network == constant::NetWork::kUDP;
  d.port = metadata.dst_port;
  d.mux = d.udp && mux;
  if (!metadata.host.empty() || !metadata.dst_ip.IsValid()) {
    if (metadata.host.size() > 255) return Fail(Error::New("vless: host name longer than 255 bytes"));
    d.addr_type = vl::kAtypDomainName;
    d.addr.push_back(static_cast<std::uint8_t>(metadata.host.size()));
    d.addr.insert(d.addr.end(), metadata.host.begin(), metadata.host.end());
  } else if (metadata.dst_ip.Is4()) {
    // Neither IP form gets a length byte, since the type alone fixes the length: 4 bytes here, 16
    // below.
    d.addr_type = vl::kAtypIPv4;
    const auto b = metadata.dst_ip.As4();
    d.addr.assign(b.begin(), b.end());
  } else {
    d.addr_type = vl::kAtypIPv6;
    const auto b = metadata.dst_ip.As16();
    d.addr.assign(b.begin(), b.end());
  }
  return d;
}

Vless::Vless(BaseOption base, vl::ClientPtr client, VlessOption option, StreamTransportOptions transport, GunSetup gun,
             std::shared_ptr<transport::vless::encryption::ClientInstance> encryption)
    : Base(std::move(base)),
      client_(std::move(client)),
      option_(std::move(option)),
      transport_(std::move(transport)),
      gun_(std::move(gun)),
      encryption_(std::move(encryption)) {}

// PrepareGun reads the dialer proxy's name from this result when it builds the gRPC dial function,
// so the name has to be filled in even on an adapter that has no transport yet.
constant::ProxyInfo Vless::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

// Only the shared gRPC transport is closed here. Without one there is nothing to do, and the call
// still succeeds.
Error Vless::Close() {
  if (gun_.transport) transport::gun::CloseTransport(gun_.transport);
  return Error();
}

Task<Result<net::NetConnPtr>> Vless::StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                       const constant::MetadataPtr& metadata) {
  // The transport layer has to stand before the VLESS request is put on it. Neither step closes
  // the raw connection when it fails; the methods that dialed it do.
  auto s = co_await StreamTransport(ctx, std::move(c), transport_);
  if (!s.has_value()) co_return Fail(s.error());
  co_return co_await StreamVless(std::move(ctx), *s, metadata);
}

// GCC 12 reports a mismatched delete of this coroutine's frame, which Asio
// allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<net::NetConnPtr>> Vless::StreamVless(ContextPtr ctx, net::NetConnPtr c,
                                                 const constant::MetadataPtr& metadata) {
  // Ties the work on `c` to the context. From here on each path has to reach guard.Done below, so
  // failures are collected in `dst` and `out` instead of being returned early.
  auto guard = net::SetupContextForConn(ctx, c);
  Result<vl::DstAddr> dst = Fail(Error());
  if (metadata->network == constant::NetWork::kUDP) {
    // A fresh record without the host name: ParseVlessAddr prefers a name, and a UDP flow should
    // carry the resolved IP.
    constant::Metadata target;
    target.network = constant::NetWork::kUDP;
    // In packet-addr mode the record names a fixed marker host, and the real destination travels
    // with the packets.
    if (option_.packet_addr) {
      target.host = std::string(vc::kPacketAddrMarker);
      target.dst_port = 443;
    } else {
      // An IPv4 address in its IPv6-mapped form is reduced to IPv4, so it is written as 4 bytes
      // and not as 16.
      target.dst_ip = metadata->dst_ip.Unmap();
      target.dst_port = metadata->dst_port;
    }
    dst = ParseVlessAddr(target, option_.xudp);
  } else {
    dst = ParseVlessAddr(*metadata, false);
  }
  Result<net::NetConnPtr> out = Fail(Error());
  if (!dst.has_value()) {
    out = Fail(dst.error());
  } else if (encryption_) {
    // The encryption handshake runs on the bare transport stream, and the VLESS request then goes
    // inside the encrypted one. A null `encryption_` means the request is put on the transport
    // directly.
    auto encrypted = co_await encryption_->Handshake(c);
    out = encrypted.has_value() ? client_->StreamConn(*encrypted, std::move(*dst)) : Fail(encrypted.error());
  } else {
    out = client_->StreamConn(c, std::move(*dst));
  }
  Error err = out.has_value() ? Error() : out.error();
  // Done gets a pointer to the error and may change it, so `err` is tested afterwards and not
  // `out`.
  co_await guard.Done(&err);
  if (err) co_return Fail(err);
  co_return out;
}
#pragma GCC diagnostic pop

Task<Result<constant::ConnPtr>> Vless::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  // The gRPC stream is opened on the shared transport, so no dialer is needed here and
  // StreamTransport is skipped. A failed request closes this stream only, not the transport.
  if (gun_.transport) {
    net::NetConnPtr s = transport::gun::StreamGunWithTransport(gun_.transport, gun_.config);
    auto c = co_await StreamVless(ctx, s, metadata);
    if (!c.has_value()) {
      s->Close();
      co_return Fail(c.error());
    }
    co_return NewConn(*c, *this);
  }
  // The dialer is a local passed by reference; awaiting the call keeps it alive in this
  // coroutine's frame until the dial ends.
  component::dialer::Dialer dialer = component::dialer::NewDialer(DialOptions());
  co_return co_await DialContextWithDialer(std::move(ctx), dialer, metadata);
}

Task<Result<constant::ConnPtr>> Vless::DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                             const constant::MetadataPtr& metadata) {
  std::shared_ptr<constant::Dialer> d = BorrowDialer(dialer);
  // With a dialer proxy set, the given dialer becomes the inner one, and the connection to the
  // server goes through the named proxy.
  if (!option_.basic.dialer_proxy.empty()) {
    auto pd = component::proxydialer::NewByName(option_.basic.dialer_proxy, d);
    if (!pd.has_value()) co_return Fail(pd.error());
    d = *pd;
  }
  auto raw = co_await d->DialContext(ctx, "tcp", Addr());
  if (!raw.has_value()) co_return Fail(Errorf("%s connect error: %s", Addr(), raw.error().Text()));
  auto c = co_await StreamConnContext(ctx, *raw, metadata);
  if (!c.has_value()) {
    // After a failed REALITY authentication the decoy request closes it.
    if (!c.error().Is(component::tls::ErrRealityAuthenticationFailed())) (*raw)->Close();
    co_return Fail(Errorf("%s connect error: %w", Addr(), c.error()));
  }
  co_return NewConn(*c, *this);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(ContextPtr ctx,
                                                                 const constant::MetadataPtr& metadata) {
  // The destination is resolved before the stream is made, because StreamVless copies dst_ip into
  // its record.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  if (gun_.transport) {
    net::NetConnPtr s = transport::gun::StreamGunWithTransport(gun_.transport, gun_.config);
    auto c = co_await StreamVless(ctx, s, metadata);
    if (!c.has_value()) {
      s->Close();
      co_return Fail(Errorf("new vless client error: %v", c.error()));
    }
    co_return co_await ListenPacketOnStreamConn(ctx, *c, metadata);
  }
  component::dialer::Dialer dialer = component::dialer::NewDialer(DialOptions());
  co_return co_await ListenPacketWithDialer(std::move(ctx), dialer, metadata);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                                    const constant::MetadataPtr& metadata) {
  std::shared_ptr<constant::Dialer> d = BorrowDialer(dialer);
  if (!option_.basic.dialer_proxy.empty()) {
    auto pd = component::proxydialer::NewByName(option_.basic.dialer_proxy, d);
    if (!pd.has_value()) co_return Fail(pd.error());
    d = *pd;
  }
  // Resolving before dialing means that a failed lookup leaves no connection to close.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  auto raw = co_await d->DialContext(ctx, "tcp", Addr());
  if (!raw.has_value()) co_return Fail(Errorf("%s connect error: %s", Addr(), raw.error().Text()));
  auto c = co_await StreamConnContext(ctx, *raw, metadata);
  if (!c.has_value()) {
    // After a failed REALITY authentication the decoy request closes it.
    if (!c.error().Is(component::tls::ErrRealityAuthenticationFailed())) (*raw)->Close();
    co_return Fail(Errorf("new vless client error: %v", c.error()));
  }
  co_return co_await ListenPacketOnStreamConn(ctx, *c, metadata);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketOnStreamConn(ContextPtr ctx, net::NetConnPtr c,
                                                                      const constant::MetadataPtr& metadata) {
  // This method is public and may be given a stream by another caller, so it makes sure of the
  // address itself before it reads dst_ip.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  const net::SocketAddr dest("udp", netip::AddrPort(metadata->dst_ip.Unmap(), metadata->dst_port));
  net::NetPacketConnPtr pc;
  // The order and the flags match StreamVless: a multiplexed record needs the XUDP framing, and
  // the marker host needs the packet-addr wrapper around the VLESS packet framing.
  if (option_.xudp) {
    pc = vc::NewXUDPConn(c, XUDPGlobalID(*metadata), dest);
  } else if (option_.packet_addr) {
    pc = vc::NewPacketAddrConn(std::make_shared<vl::PacketConn>(c, dest));
  } else {
    pc = std::make_shared<vl::PacketConn>(c, dest);
  }
  // shared_from_this needs an adapter owned by a shared_ptr, which is how NewVless creates it.
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)),
                          std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option) {
  VlessOption opt = option;
  std::optional<vl::Addons> addons;
  // Only the first 16 characters count: "xtls-rprx-vision-udp443" is cut to "xtls-rprx-vision". A
  // shorter text, the empty one included, leaves the addons unset and raises no error.
  if (opt.flow.size() >= 16) {
    opt.flow = opt.flow.substr(0, 16);
    if (opt.flow != vl::kXRV) return Fail(Errorf("unsupported xtls flow type: %s", opt.flow));
    addons = vl::Addons{.flow = opt.flow};
  }
  // After this block and the line below it exactly one of the two flags is true. No settings at
  // all give XUDP; packet_addr alone stays packet-addr; both flags together without a packet
  // encoding give XUDP.
  if (opt.packet_encoding == "packet" || opt.packet_encoding == "packetaddr") {
    opt.packet_addr = true;
    opt.xudp = false;
  } else if (!opt.packet_addr) {
    opt.xudp = true;
  }
  if (opt.xudp) opt.packet_addr = false;
  auto client = vl::Client::New(opt.uuid, addons);
  if (!client.has_value()) return Fail(client.error());
  BaseOption base = BaseOptionFrom(opt.name, opt.server, opt.port, constant::AdapterType::kVless, opt.udp, opt.basic);
  base.xudp = opt.xudp;
  auto encryption = transport::vless::encryption::NewClient(opt.encryption);
  if (!encryption.has_value()) return Fail(encryption.error());
  StreamTransportOptions t;
  // Tells StreamTransport to use its VLESS rules: HTTP/2 may run without TLS, and a plain
  // WebSocket without a Host header gets a random one.
  t.vless = true;
  if (opt.reality_opts) {
    auto r = Parse(*opt.reality_opts);
    if (!r.has_value()) return Fail(r.error());
    t.reality = *r;
  }
  if (opt.ech_opts) {
    auto e = Parse(*opt.ech_opts);
    if (!e.has_value()) return Fail(e.error());
    t.ech = *e;
  }
  // HTTP/2 needs a host to name in its requests, so an absent or empty list gets the placeholder;
  // a configured path is kept.
  if (opt.network == "h2" && (!opt.h2_opts || opt.h2_opts->host.empty())) {
    if (!opt.h2_opts) opt.h2_opts.emplace();
    opt.h2_opts->host = {kH2PlaceholderHost};
  }
  t.server = opt.server;
  t.port = opt.port;
  t.network = opt.network;
  t.tls = opt.tls;
  t.alpn = opt.alpn;
  t.skip_cert_verify = opt.skip_cert_verify;
  t.fingerprint = opt.fingerprint;
  t.certificate = opt.certificate;
  t.private_key = opt.private_key;
  t.server_name = opt.server_name;
  t.client_fingerprint = opt.client_fingerprint;
  t.ws = opt.ws_opts;
  t.http = opt.http_opts;
  t.h2 = opt.h2_opts;
  if (Error e = CheckStreamHeaders(opt.name, t)) return Fail(e);
  const vl::ClientPtr codec = *client;
  // `opt` and `t` are copied here, since the gRPC branch still needs them. PrepareGun takes the
  // address and dial options from a finished adapter, which is why this one is built first without
  // a transport.
  auto adapter = std::make_shared<Vless>(std::move(base), codec, opt, t, GunSetup{}, *encryption);
  if (opt.network == "grpc") {
    const std::string host = opt.server_name.empty() ? adapter->Addr() : opt.server_name;
    auto g = PrepareGun(*adapter, t, opt.grpc_opts ? opt.grpc_opts->grpc_service_name : "", host, {}, false);
    if (!g.has_value()) return Fail(g.error());
    // Kept in the transport options too, because the variants with a dialer reach gRPC through
    // StreamTransport and not through the shared transport.
    t.gun_tls = g->tls;
    t.gun = g->config;
    // Replaces the first adapter. `base` has been moved away by now, so the base options are read
    // back from that adapter.
    return std::make_shared<Vless>(adapter->Options(), codec, std::move(opt), std::move(t), std::move(*g), *encryption);
  }
  return adapter;
}

}  // namespace harlix::adapter::outbound
