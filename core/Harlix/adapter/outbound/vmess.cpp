/*
 * Builds VMess adapters and holds the transport code that VLESS uses as well. StreamTransport
 * turns a raw connection into a TLS, WebSocket, HTTP/2, HTTP or gRPC stream, and StreamVmess then
 * puts the VMess request on it. For UDP the resulting packet connection travels inside a
 * PacketStreamConn, which ListenPacketOnStreamConn opens again, so UDP destinations must be
 * resolved before StreamVmess runs. For gRPC, PrepareGun makes one transport per adapter, which
 * dials later from copied settings and is closed by the adapter's Close.
 */
#include "Harlix/adapter/outbound/vmess.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/header_check.h"
#include "Harlix/adapter/outbound/stream_dial.h"
#include "Harlix/common/convert/rand.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/common/net/kernel_stream.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/proxydialer/proxydialer.h"
#include "Harlix/component/tls/reality.h"
#include "Harlix/ntp/clock.h"
#include "Harlix/transport/vmess/h2.h"
#include "Harlix/transport/vmess/http.h"
#include "Harlix/transport/vmess/websocket.h"

namespace harlix::adapter::outbound {
namespace {

namespace tv = transport::vmess;
namespace vc = transport::vmessclient;

// The fallback flow over a VMess stream that is not a packet connection:
// one destination, writes to any other address refused.
class VmessPacketConn final : public net::NetPacketConn {
 public:
  VmessPacketConn(net::NetConnPtr c, net::SocketAddr remote) : c_(std::move(c)), remote_(std::move(remote)) {}
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    // The stream has a single destination fixed in its request, so a packet for another address
    // could not be delivered. Addresses are compared by their text, port included.
    if (addr.String() != remote_.String()) {
      co_return Fail(Error::New("udp packet dropped due to mismatched remote address"));
    }
    // Held until the write has finished, so that packets from several coroutines do not mix their
    // bytes on the stream.
    auto guard = co_await write_lock_.Lock();
    co_return co_await c_->Write(buf);
  }
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    auto n = co_await c_->Read(buf);
    if (!n.has_value()) co_return Fail(n.error());
    // The stream carries no source address, so each read is reported as coming from the one
    // remote.
    co_return std::pair{*n, remote_};
  }
  Error Close() override { return c_->Close(); }
  net::SocketAddr LocalAddr() const override { return c_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  net::NetConnPtr c_;
  net::SocketAddr remote_;
  AsyncMutex write_lock_;
};

// TLS for plain TCP and "http" (and VLESS's "h2").
Task<Result<net::NetConnPtr>> CommonTLS(ContextPtr ctx, net::NetConnPtr c, const StreamTransportOptions& o,
                                        std::vector<std::string> alpn, bool ech) {
  tv::TLSConfig cfg;
  // The name for TLS is the configured one, or else the server's own.
  cfg.Host = o.server_name.empty() ? o.server : o.server_name;
  cfg.SkipCertVerify = o.skip_cert_verify;
  cfg.FingerPrint = o.fingerprint;
  cfg.Certificate = o.certificate;
  cfg.PrivateKey = o.private_key;
  cfg.ClientFingerprint = o.client_fingerprint;
  cfg.NextProtos = std::move(alpn);
  // ECH is left unset when the caller does not want it, even if the options hold a config;
  // StreamTransport does this for VMess over "h2".
  if (ech) cfg.ECH = o.ech;
  cfg.Reality = o.reality;
  cfg.Sessions = o.tls_sessions;
  co_return co_await tv::StreamTLSConn(std::move(ctx), std::move(c), cfg);
}

// Completes a TLS config for the transports that take a finished one, WebSocket and gRPC. The
// server name and protocol list come from the caller, as the two choose them differently.
Result<std::shared_ptr<component::ca::TLSConfig>> CompletedTLS(const StreamTransportOptions& o, std::string server_name,
                                                               std::vector<std::string> alpn) {
  auto tls = std::make_shared<component::ca::TLSConfig>();
  tls->server_name = std::move(server_name);
  tls->insecure_skip_verify = o.skip_cert_verify;
  tls->next_protos = std::move(alpn);
  component::ca::Option opt;
  opt.tls_config = tls;
  opt.fingerprint = o.fingerprint;
  opt.certificate = o.certificate;
  opt.private_key = o.private_key;
  // GetTLSConfig works on the config behind the shared pointer, so its result is used for the
  // error only and `tls` is what goes back.
  auto done = component::ca::GetTLSConfig(std::move(opt));
  if (!done.has_value()) return Fail(done.error());
  return tls;
}

}  // namespace

// Checks the WebSocket headers first and the HTTP headers only if those pass, so the first error
// is the one reported, with the proxy's name before it. Both constructors call it, so bad headers
// fail while the proxy is being built and not at the first dial.
Error CheckStreamHeaders(std::string_view proxy, const StreamTransportOptions& t) {
  Error e;
  if (t.ws) e = CheckHeaders(t.ws->headers);
  if (!e && t.http) e = CheckHeaders(t.http->headers);
  return e ? ErrorfKind(ErrorKind::kInvalid, "proxy %s: %w", proxy, e) : Error();
}

// Switches off the delay that collects small TCP writes, so short handshake messages leave at
// once. Only a kernel socket has the option; another kind of stream, or a null pointer, fails the
// cast and is left alone. The result of setsockopt is ignored, as the connection works without the
// option too.
void SetNoDelay(const net::NetConnPtr& c) {
  if (auto* k = dynamic_cast<net::KernelStream*>(c.get())) {
    const int one = 1;
    ::setsockopt(k->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

// GCC 12 reports a mismatched delete of this coroutine's frame, which Asio
// allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<net::NetConnPtr>> StreamTransport(ContextPtr ctx, net::NetConnPtr c, const StreamTransportOptions& o) {
  // Done first, while `c` is still the raw connection: once a layer wraps it, the cast in
  // SetNoDelay would no longer find the socket.
  SetNoDelay(c);
  if (o.network == "ws") {
    tv::WebsocketConfig cfg;
    cfg.Host = o.server;
    cfg.Port = std::to_string(o.port);
    if (o.ws) {
      cfg.Path = o.ws->path;
      cfg.MaxEarlyData = o.ws->max_early_data;
      cfg.EarlyDataHeaderName = o.ws->early_data_header_name;
      cfg.V2rayHttpUpgrade = o.ws->v2ray_http_upgrade;
      cfg.V2rayHttpUpgradeFastOpen = o.ws->v2ray_http_upgrade_fast_open;
      // Keys are brought to their canonical form, so a configured "host" is stored as "Host" and
      // found by the lookup below. Each key holds one value.
      for (const auto& [k, v] : o.ws->headers) cfg.Headers[tv::CanonicalHeaderKey(k)] = {v};
    }
    cfg.ClientFingerprint = o.client_fingerprint;
    cfg.ECHConfig = o.ech;
    cfg.Sessions = o.tls_sessions;
    const std::string host_header = tv::HeaderGet(cfg.Headers, "Host");
    if (o.tls) {
      // The WebSocket upgrade is an HTTP/1.1 request, so that protocol is offered whatever `alpn`
      // says.
      auto tls = CompletedTLS(o, o.server, {"http/1.1"});
      if (!tls.has_value()) co_return Fail(tls.error());
      // The TLS name is taken from server_name, then from the Host header, then from the server.
      // With server "a", header "b" and no server_name it becomes "b"; with server_name "c" it is
      // "c".
      if (!o.server_name.empty()) {
        (*tls)->server_name = o.server_name;
      } else if (!host_header.empty()) {
        (*tls)->server_name = host_header;
      }
      cfg.TLS = true;
      cfg.TLSConfig = *tls;
    } else if (o.vless && host_header.empty()) {
      cfg.Headers["Host"] = {common::convert::RandHost()};
      common::convert::SetUserAgent(cfg.Headers);
    }
    co_return co_await tv::StreamWebsocketConn(std::move(ctx), std::move(c), cfg);
  }
  if (o.network == "h2") {
    // VMess over "h2" always runs under TLS, even when `tls` is off; VLESS uses TLS here only when
    // asked. ECH is passed on for VLESS alone.
    if (!o.vless || o.tls) {
      std::vector<std::string> h2_alpn = {"h2"};
      auto t = co_await CommonTLS(ctx, c, o, std::move(h2_alpn), /*ech=*/o.vless);
      if (!t.has_value()) co_return Fail(t.error());
      c = *t;
    }
    tv::H2Config cfg;
    if (o.h2) {
      cfg.Hosts = o.h2->host;
      cfg.Path = o.h2->path;
    }
    co_return co_await tv::StreamH2Conn(std::move(ctx), std::move(c), cfg);
  }
  // This branch comes before the general TLS step because gRPC gets its TLS settings as arguments
  // and must not be wrapped twice. PrepareGun's results have to be in `o` by now.
  if (o.network == "grpc") {
    co_return transport::gun::StreamGunWithConn(std::move(c), o.gun_tls, o.gun, o.ech, o.reality, o.tls_sessions);
  }
  // Reached by "http" and plain TCP. TLS goes under the HTTP layer, so it has to be in place
  // before the block below.
  if (o.tls) {
    auto t = co_await CommonTLS(ctx, c, o, o.alpn, /*ech=*/true);
    if (!t.has_value()) co_return Fail(t.error());
    c = *t;
  }
  if (o.network == "http") {
    tv::HTTPConfig cfg;
    cfg.Host = o.server;
    if (o.http) {
      cfg.Method = o.http->method;
      cfg.Path = o.http->path;
      cfg.Headers = o.http->headers;
    }
    co_return tv::StreamHTTPConn(std::move(c), std::move(cfg));
  }
  // Plain TCP: the connection goes back as it came, or inside TLS.
  co_return c;
}
#pragma GCC diagnostic pop

// Makes the gRPC settings and the shared transport of an adapter. It runs while the adapter is
// being built and opens no connection; that is left to the dial function. The adapter is only read
// here and may be destroyed afterwards.
Result<GunSetup> PrepareGun(Base& adapter, const StreamTransportOptions& o, const std::string& service_name,
                            const std::string& host, std::vector<std::string> alpn, bool min_tls12) {
  (void)min_tls12;  // the system's OpenSSL settings already refuse older versions
  GunSetup g;
  g.config.ServiceName = service_name;
  g.config.Host = host;
  g.config.ClientFingerprint = o.client_fingerprint;
  // Without TLS `g.tls` stays null and is passed on as such, here and in StreamTransport.
  if (o.tls) {
    auto tls = CompletedTLS(o, o.server_name.empty() ? o.server : o.server_name, std::move(alpn));
    if (!tls.has_value()) return Fail(tls.error());
    // The transport lives as long as the adapter and dials later: it takes
    // the trust pool at each dial, so that the certificates the
    // configuration adds after parsing its proxies are trusted.
    (*tls)->root_cas = nullptr;
    g.tls = *tls;
  }
  // The dial function holds copies, not the adapter, which owns the
  // transport.
  transport::gun::DialFunc dial = [opts = adapter.DialOptions(), addr = adapter.Addr(),
                                   via = adapter.ProxyInfo().dialer_proxy](
                                      ContextPtr ctx, std::string, std::string) -> Task<Result<net::NetConnPtr>> {
    // A new dialer for each dial. The network and address arguments are ignored, as the transport
    // belongs to this one server. The captures live in the closure and not in the coroutine's
    // frame, so the closure must outlive a running dial.
    std::shared_ptr<constant::Dialer> d =
        std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(opts));
    // The named proxy is looked up at dial time, so the proxy it refers to need not exist yet when
    // this adapter is built.
    if (!via.empty()) {
      auto pd = component::proxydialer::NewByName(via, d);
      if (!pd.has_value()) co_return Fail(pd.error());
      d = *pd;
    }
    auto c = co_await d->DialContext(ctx, "tcp", addr);
    if (!c.has_value()) co_return Fail(Errorf("%s connect error: %s", addr, c.error().Text()));
    co_return *c;
  };
  g.transport =
      transport::gun::NewHTTP2Client(std::move(dial), g.tls, o.client_fingerprint, o.ech, o.reality, o.tls_sessions);
  return g;
}

// The XUDP id of a flow comes from its source address and port alone, so the destination plays no
// part in it. Without a valid source the id is eight zero bytes.
std::array<std::uint8_t, 8> XUDPGlobalID(const constant::Metadata& metadata) {
  if (!metadata.SourceValid()) return {};
  return vc::GlobalID(metadata.SourceAddrPort().String());
}

// Takes finished parts and checks nothing; NewVmess does the checking and also calls this with an
// empty GunSetup for its first adapter.
Vmess::Vmess(BaseOption base, vc::ClientPtr client, VmessOption option, StreamTransportOptions transport, GunSetup gun)
    : Base(std::move(base)),
      client_(std::move(client)),
      option_(std::move(option)),
      transport_(std::move(transport)),
      gun_(std::move(gun)) {}

constant::ProxyInfo Vmess::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

// The gRPC transport outlives single connections, so it has to be closed with the adapter. For the
// other networks this does nothing.
Error Vmess::Close() {
  if (gun_.transport) transport::gun::CloseTransport(gun_.transport);
  return Error();
}

Task<Result<net::NetConnPtr>> Vmess::StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                       const constant::MetadataPtr& metadata) {
  auto s = co_await StreamTransport(ctx, std::move(c), transport_);
  if (!s.has_value()) co_return Fail(s.error());
  // `*s` already has its transport layers, so StreamVmess needs to know nothing about them. After
  // an error the caller still holds the raw connection and closes it.
  co_return co_await StreamVmess(std::move(ctx), *s, metadata);
}

Task<Result<net::NetConnPtr>> Vmess::StreamVmess(ContextPtr ctx, net::NetConnPtr c,
                                                 const constant::MetadataPtr& metadata) {
  // Some streams finish their own handshake only with the first data, such as a WebSocket with
  // early data. For these the "early" variants are used, which are not awaited, and the context
  // guard is left out.
  const bool early = net::NeedHandshake(*c);
  std::optional<net::ContextConnGuard> guard;
  if (!early) guard.emplace(net::SetupContextForConn(ctx, c));
  Result<net::NetConnPtr> out = Fail(Error());
  if (metadata->network == constant::NetWork::kUDP) {
    Result<net::NetPacketConnPtr> pc = Fail(Error());
    // Reads dst_ip without a check, so ResolveUDP must have run. Unmap turns an IPv4-mapped IPv6
    // address into plain IPv4.
    const net::SocketAddr dest("udp", netip::AddrPort(metadata->dst_ip.Unmap(), metadata->dst_port));
    if (option_.xudp) {
      const auto id = XUDPGlobalID(*metadata);
      if (early) {
        pc = client_->DialEarlyXUDPPacketConn(c, id, dest);
      } else {
        pc = co_await client_->DialXUDPPacketConn(c, id, dest);
      }
    } else {
      // In packet-addr mode the request names the marker host on port 443, and the wrapper added
      // below deals with the real addresses. Otherwise the request names the destination itself.
      const net::SocketAddr to =
          option_.packet_addr ? net::SocketAddr("udp", std::string(vc::kPacketAddrMarker), 443) : dest;
      if (early) {
        pc = client_->DialEarlyPacketConn(c, to);
      } else {
        pc = co_await client_->DialPacketConn(c, to);
      }
      if (pc.has_value() && option_.packet_addr) pc = vc::NewPacketAddrConn(*pc);
    }
    if (pc.has_value()) {
      // Packs the packet connection as a stream, so that TCP and UDP share one return type and
      // StreamConnContext can hand on either. ListenPacketOnStreamConn takes it out again.
      out = net::NetConnPtr(std::make_shared<PacketStreamConn>(c, *pc));
    } else {
      out = Fail(pc.error());
    }
  } else {
    net::SocketAddr dest;
    // A host name is preferred to an IP, which leaves its lookup to the proxy server.
    if (!metadata->host.empty()) {
      dest = net::SocketAddr("tcp", metadata->host, metadata->dst_port);
    } else if (metadata->dst_ip.IsValid()) {
      dest = net::SocketAddr("tcp", netip::AddrPort(metadata->dst_ip.Unmap(), metadata->dst_port));
    } else {
      dest = net::SocketAddr("tcp", "<nil>", metadata->dst_port);
    }
    if (early) {
      out = client_->DialEarlyConn(c, dest);
    } else {
      out = co_await client_->DialConn(c, dest);
    }
  }
  // Only the guarded path has to be closed with Done, which may change the error through the
  // pointer; hence the test of `err` after it. The early path returns `out` as it is, with its
  // error if there is one.
  if (guard) {
    Error err = out.has_value() ? Error() : out.error();
    co_await guard->Done(&err);
    if (err) co_return Fail(err);
  }
  co_return out;
}

Task<Result<constant::ConnPtr>> Vmess::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  // A set transport means "grpc": the stream shares the adapter's HTTP/2 transport, and after a
  // failed request only that stream is closed.
  if (gun_.transport) {
    net::NetConnPtr s = transport::gun::StreamGunWithTransport(gun_.transport, gun_.config);
    auto c = co_await StreamVmess(ctx, s, metadata);
    if (!c.has_value()) {
      s->Close();
      co_return Fail(c.error());
    }
    co_return NewConn(*c, *this);
  }
  // The other networks go through the common stream helper, which gets this adapter and the name
  // of its dialer proxy.
  co_return co_await DialStream(std::move(ctx), *this, option_.basic.dialer_proxy, metadata);
}

Task<Result<constant::ConnPtr>> Vmess::DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                             const constant::MetadataPtr& metadata) {
  co_return co_await DialStreamWithDialer(std::move(ctx), *this, option_.basic.dialer_proxy, BorrowDialer(dialer),
                                          metadata);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(ContextPtr ctx,
                                                                 const constant::MetadataPtr& metadata) {
  // Has to come before both paths below, because StreamVmess builds the UDP destination from
  // dst_ip.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  if (gun_.transport) {
    net::NetConnPtr s = transport::gun::StreamGunWithTransport(gun_.transport, gun_.config);
    auto c = co_await StreamVmess(ctx, s, metadata);
    if (!c.has_value()) {
      s->Close();
      co_return Fail(Errorf("new vmess client error: %v", c.error()));
    }
    co_return co_await ListenPacketOnStreamConn(ctx, *c, metadata);
  }
  component::dialer::Dialer dialer = component::dialer::NewDialer(DialOptions());
  // Awaited and not handed back as a task: `dialer` is a local of this coroutine, and the callee
  // holds a reference to it.
  co_return co_await ListenPacketWithDialer(std::move(ctx), dialer, metadata);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                                    const constant::MetadataPtr& metadata) {
  std::shared_ptr<constant::Dialer> d = BorrowDialer(dialer);
  // The named proxy is placed around the given dialer. An unknown name fails here, before anything
  // is resolved or dialed.
  if (!option_.basic.dialer_proxy.empty()) {
    auto pd = component::proxydialer::NewByName(option_.basic.dialer_proxy, d);
    if (!pd.has_value()) co_return Fail(pd.error());
    d = *pd;
  }
  // Callers may come here directly, so the address is resolved again; doing it before the dial
  // leaves no connection behind on failure.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  auto raw = co_await d->DialContext(ctx, "tcp", Addr());
  if (!raw.has_value()) co_return Fail(Errorf("%s connect error: %s", Addr(), raw.error().Text()));
  auto c = co_await StreamConnContext(ctx, *raw, metadata);
  if (!c.has_value()) {
    // After a failed REALITY authentication the decoy request closes it.
    if (!c.error().Is(component::tls::ErrRealityAuthenticationFailed())) (*raw)->Close();
    co_return Fail(Errorf("new vmess client error: %v", c.error()));
  }
  co_return co_await ListenPacketOnStreamConn(ctx, *c, metadata);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketOnStreamConn(ContextPtr ctx, net::NetConnPtr c,
                                                                      const constant::MetadataPtr& metadata) {
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  net::NetPacketConnPtr pc;
  // A stream from StreamVmess for UDP is a PacketStreamConn, and the packet connection inside is
  // used directly, with a wrapper that lets several coroutines share it.
  if (auto* p = dynamic_cast<PacketStreamConn*>(c.get())) {
    pc = net::packet::NewThreadSafePacketConn(p->Packet());
  } else {
    // Another kind of stream is treated as one flow to the metadata's destination. This class
    // brings its own write lock, so it gets no such wrapper.
    pc = std::make_shared<VmessPacketConn>(
        c, net::SocketAddr("udp", netip::AddrPort(metadata->dst_ip.Unmap(), metadata->dst_port)));
  }
  co_return NewPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

// Checks and settles the options on a copy, in the order client, UDP format, transport settings,
// adapter. The first failure is returned, and no connection is opened.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option) {
  VmessOption opt = option;
  vc::ClientOptions co;
  co.global_padding = opt.global_padding;
  co.authenticated_length = opt.authenticated_length;
  // VMess requests carry a time that the server checks, so the client takes its clock from the ntp
  // module.
  co.now = &ntp::Now;
  // The cipher name is lowered first, so "AES-128-GCM" and "aes-128-gcm" mean the same.
  auto client = vc::Client::New(opt.uuid, common::utils::AsciiLower(opt.cipher), opt.alter_id, co);
  if (!client.has_value()) return Fail(client.error());
  // With no packet encoding the two flags stay as configured, and both may be off, which gives
  // plain VMess UDP; VLESS would turn XUDP on.
  if (opt.packet_encoding == "xudp") {
    opt.xudp = true;
  } else if (opt.packet_encoding == "packet" || opt.packet_encoding == "packetaddr") {
    opt.packet_addr = true;
  }
  // XUDP wins over packet-addr. With packet_encoding "packet" and xudp true, packet_addr is first
  // set and then cleared here, so the flow uses XUDP.
  if (opt.xudp) opt.packet_addr = false;
  BaseOption base = BaseOptionFrom(opt.name, opt.server, opt.port, constant::AdapterType::kVmess, opt.udp, opt.basic);
  base.xudp = opt.xudp;

  StreamTransportOptions t;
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
  // Both an absent h2 section and an empty host list end with the placeholder host. This has to
  // happen before `t.h2` is copied below.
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
  // Runs once the ws and http options are in `t`, and before an adapter exists.
  if (Error e = CheckStreamHeaders(opt.name, t)) return Fail(e);
  const vc::ClientPtr codec = *client;
  // Gets copies of `opt` and `t`, and for networks other than "grpc" it is the final adapter. For
  // "grpc" it only supplies the address, dial options and dialer proxy that PrepareGun reads.
  auto adapter = std::make_shared<Vmess>(std::move(base), codec, opt, t, GunSetup{});
  if (opt.network == "grpc") {
    // The gRPC host is the configured server name, or else the server's address as Addr() gives
    // it.
    const std::string host = opt.server_name.empty() ? adapter->Addr() : opt.server_name;
    auto g = PrepareGun(*adapter, t, opt.grpc_opts ? opt.grpc_opts->grpc_service_name : "", host, {}, false);
    if (!g.has_value()) return Fail(g.error());
    // ListenPacketWithDialer reaches gRPC through StreamTransport, which reads these two fields
    // and not the adapter's GunSetup.
    t.gun_tls = g->tls;
    t.gun = g->config;
    // The second adapter owns the transport. Its base options come from the first one, since
    // `base` was moved into that.
    return std::make_shared<Vmess>(adapter->Options(), codec, std::move(opt), std::move(t), std::move(*g));
  }
  return adapter;
}

}  // namespace harlix::adapter::outbound
