#include "Harlix/adapter/outbound/trojan.h"

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/stream_dial.h"
#include "Harlix/adapter/outbound/util.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/proxydialer/proxydialer.h"
#include "Harlix/component/tls/reality.h"
#include "Harlix/transport/vmess/websocket.h"

namespace harlix::adapter::outbound {
namespace {

namespace tv = transport::vmess;

Result<std::shared_ptr<component::ca::TLSConfig>> TrojanTLS(const StreamTransportOptions& o,
                                                            std::vector<std::string> alpn) {
  auto tls = std::make_shared<component::ca::TLSConfig>();
  tls->server_name = o.server_name;
  tls->insecure_skip_verify = o.skip_cert_verify;
  tls->next_protos = std::move(alpn);
  component::ca::Option opt;
  opt.tls_config = tls;
  opt.fingerprint = o.fingerprint;
  opt.certificate = o.certificate;
  opt.private_key = o.private_key;
  auto done = component::ca::GetTLSConfig(std::move(opt));
  if (!done.has_value()) return Fail(done.error());
  return tls;
}

// The three transports of a Trojan entry; the error unwrapped.
Task<Result<net::NetConnPtr>> TrojanTransport(ContextPtr ctx, net::NetConnPtr c, const StreamTransportOptions& o) {
  SetNoDelay(c);
  if (o.network == "ws") {
    tv::WebsocketConfig cfg;
    cfg.Host = o.server_name;
    cfg.Port = std::to_string(o.port);
    if (o.ws) {
      cfg.Path = o.ws->path;
      cfg.MaxEarlyData = o.ws->max_early_data;
      cfg.EarlyDataHeaderName = o.ws->early_data_header_name;
      cfg.V2rayHttpUpgrade = o.ws->v2ray_http_upgrade;
      cfg.V2rayHttpUpgradeFastOpen = o.ws->v2ray_http_upgrade_fast_open;
      for (const auto& [k, v] : o.ws->headers) cfg.Headers[tv::CanonicalHeaderKey(k)] = {v};
    }
    cfg.ClientFingerprint = o.client_fingerprint;
    cfg.ECHConfig = o.ech;
    cfg.Sessions = o.tls_sessions;
    auto tls = TrojanTLS(o, o.alpn.empty() ? std::vector<std::string>{"http/1.1"} : o.alpn);
    if (!tls.has_value()) co_return Fail(tls.error());
    cfg.TLS = true;
    cfg.TLSConfig = *tls;
    co_return co_await tv::StreamWebsocketConn(std::move(ctx), std::move(c), cfg);
  }
  if (o.network == "grpc") {
    co_return transport::gun::StreamGunWithConn(std::move(c), o.gun_tls, o.gun, o.ech, o.reality, o.tls_sessions);
  }
  tv::TLSConfig cfg;
  cfg.Host = o.server_name;
  cfg.SkipCertVerify = o.skip_cert_verify;
  cfg.FingerPrint = o.fingerprint;
  cfg.Certificate = o.certificate;
  cfg.PrivateKey = o.private_key;
  cfg.ClientFingerprint = o.client_fingerprint;
  cfg.NextProtos = o.alpn.empty() ? std::vector<std::string>{"h2", "http/1.1"} : o.alpn;
  cfg.ECH = o.ech;
  cfg.Reality = o.reality;
  cfg.Sessions = o.tls_sessions;
  co_return co_await tv::StreamTLSConn(std::move(ctx), std::move(c), cfg);
}

}  // namespace

Trojan::Trojan(BaseOption base, TrojanOption option, transport::shadowsocks::method::MethodPtr ss_cipher,
               StreamTransportOptions transport, GunSetup gun)
    : Base(std::move(base)),
      option_(std::move(option)),
      key_(transport::trojan::NewKey(option_.password)),
      ss_cipher_(std::move(ss_cipher)),
      transport_(std::move(transport)),
      gun_(std::move(gun)) {}

constant::ProxyInfo Trojan::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

Error Trojan::Close() {
  if (gun_.transport) transport::gun::CloseTransport(gun_.transport);
  return Error();
}

Task<Result<net::NetConnPtr>> Trojan::StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                        const constant::MetadataPtr& metadata) {
  auto s = co_await TrojanTransport(ctx, std::move(c), transport_);
  if (!s.has_value()) co_return Fail(Errorf("%s connect error: %w", Addr(), s.error()));
  co_return co_await StreamTrojan(std::move(ctx), *s, metadata);
}

Task<Result<net::NetConnPtr>> Trojan::StreamTrojan(ContextPtr ctx, net::NetConnPtr c,
                                                   const constant::MetadataPtr& metadata) {
  if (ss_cipher_) c = ss_cipher_->DialEarlyConn(c, {});
  auto addr = SerializesSocksAddr(*metadata);
  if (!addr.has_value()) co_return Fail(addr.error());
  const std::span<const std::uint8_t> a(reinterpret_cast<const std::uint8_t*>(addr->data()), addr->size());
  const std::uint8_t command =
      metadata->network == constant::NetWork::kUDP ? transport::trojan::kCommandUDP : transport::trojan::kCommandTCP;
  auto guard = net::SetupContextForConn(ctx, c);
  Error err = co_await transport::trojan::WriteHeader(*c, key_, command, a);
  co_await guard.Done(&err);
  if (err) co_return Fail(err);
  co_return c;
}

constant::PacketConnPtr Trojan::PacketOver(net::NetConnPtr c) {
  // The tunnel writes a flow from several tasks, while a stream takes one
  // write at a time: the writes are serialised.
  auto pc = net::packet::NewThreadSafePacketConn(std::make_shared<transport::trojan::PacketConn>(std::move(c)));
  return NewPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Task<Result<constant::ConnPtr>> Trojan::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  if (gun_.transport) {
    net::NetConnPtr s = transport::gun::StreamGunWithTransport(gun_.transport, gun_.config);
    auto c = co_await StreamTrojan(ctx, s, metadata);
    if (!c.has_value()) {
      s->Close();
      co_return Fail(c.error());
    }
    co_return NewConn(*c, *this);
  }
  co_return co_await DialStream(std::move(ctx), *this, option_.basic.dialer_proxy, metadata);
}

Task<Result<constant::ConnPtr>> Trojan::DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                              const constant::MetadataPtr& metadata) {
  co_return co_await DialStreamWithDialer(std::move(ctx), *this, option_.basic.dialer_proxy, BorrowDialer(dialer),
                                          metadata);
}

Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(ContextPtr ctx,
                                                                  const constant::MetadataPtr& metadata) {
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  if (gun_.transport) {
    net::NetConnPtr s = transport::gun::StreamGunWithTransport(gun_.transport, gun_.config);
    auto c = co_await StreamTrojan(ctx, s, metadata);
    if (!c.has_value()) {
      s->Close();
      co_return Fail(c.error());
    }
    co_return PacketOver(*c);
  }
  component::dialer::Dialer dialer = component::dialer::NewDialer(DialOptions());
  co_return co_await ListenPacketWithDialer(std::move(ctx), dialer, metadata);
}

Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                                     const constant::MetadataPtr& metadata) {
  std::shared_ptr<constant::Dialer> d = BorrowDialer(dialer);
  if (!option_.basic.dialer_proxy.empty()) {
    auto pd = component::proxydialer::NewByName(option_.basic.dialer_proxy, d);
    if (!pd.has_value()) co_return Fail(pd.error());
    d = *pd;
  }
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  auto raw = co_await d->DialContext(ctx, "tcp", Addr());
  if (!raw.has_value()) co_return Fail(Errorf("%s connect error: %w", Addr(), raw.error()));
  auto c = co_await StreamConnContext(ctx, *raw, metadata);
  if (!c.has_value()) {
    // After a failed REALITY authentication the decoy request closes it.
    if (!c.error().Is(component::tls::ErrRealityAuthenticationFailed())) (*raw)->Close();
    co_return Fail(c.error());
  }
  co_return PacketOver(*c);
}

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option) {
  TrojanOption opt = option;
  if (opt.sni.empty()) opt.sni = opt.server;
  BaseOption base = BaseOptionFrom(opt.name, opt.server, opt.port, constant::AdapterType::kTrojan, opt.udp, opt.basic);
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
  transport::shadowsocks::method::MethodPtr ss;
  if (opt.ss_opts && opt.ss_opts->enabled) {
    if (opt.ss_opts->password.empty()) return Fail(Error::New("empty password"));
    const std::string method =
        opt.ss_opts->method.empty() ? "aes-128-gcm" : common::utils::AsciiLower(opt.ss_opts->method);
    auto m = transport::shadowsocks::method::CreateMethod(method, opt.ss_opts->password);
    if (!m.has_value()) return Fail(m.error());
    ss = *m;
  }
  t.server = opt.server;
  t.port = opt.port;
  t.network = opt.network;
  t.tls = true;
  t.alpn = opt.alpn;
  t.skip_cert_verify = opt.skip_cert_verify;
  t.fingerprint = opt.fingerprint;
  t.certificate = opt.certificate;
  t.private_key = opt.private_key;
  t.server_name = opt.sni;
  t.client_fingerprint = opt.client_fingerprint;
  t.ws = opt.ws_opts;
  if (Error e = CheckStreamHeaders(opt.name, t)) return Fail(e);
  auto adapter = std::make_shared<Trojan>(std::move(base), opt, ss, t, GunSetup{});
  if (opt.network == "grpc") {
    auto g = PrepareGun(*adapter, t, opt.grpc_opts ? opt.grpc_opts->grpc_service_name : "", opt.sni, opt.alpn, true);
    if (!g.has_value()) return Fail(g.error());
    t.gun_tls = g->tls;
    t.gun = g->config;
    return std::make_shared<Trojan>(adapter->Options(), std::move(opt), ss, std::move(t), std::move(*g));
  }
  return adapter;
}

}  // namespace harlix::adapter::outbound
