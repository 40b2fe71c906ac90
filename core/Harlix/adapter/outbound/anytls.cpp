/*
 * Carries TCP connections and UDP flows over streams that a session client opens to one server.
 * The constructor gives that client a callback, DialSession, which it uses to get a new TLS
 * connection. DialContext and ListenPacketContext never dial themselves: they ask the client for a
 * stream to a SOCKS-encoded destination and wrap it. NewAnyTLS translates the options into the
 * base and TLS settings and creates the object under shared ownership, which the packet path
 * depends on.
 */
#include "Harlix/adapter/outbound/anytls.h"

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/stream_dial.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/transport/shadowsocks/uot/uot.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::adapter::outbound {

namespace uot = transport::shadowsocks::uot;

AnyTLS::AnyTLS(BaseOption base, AnyTLSOption option, transport::vmess::TLSConfig tls)
    : Base(std::move(base)), option_(std::move(option)), tls_(std::move(tls)) {
  // The callback captures `this`, so the client must not dial after the adapter is gone; the
  // destructor closes it first. The background context keeps sessions independent of the request
  // that happened to open them. The body reads `option_`, as the parameter has been moved from.
  client_ = std::make_unique<transport::anytls::Client>(
      Context::Background(), option_.password, std::chrono::seconds(option_.idle_session_check_interval),
      std::chrono::seconds(option_.idle_session_timeout), option_.min_idle_session,
      [this](ContextPtr ctx) { return DialSession(std::move(ctx)); });
}

AnyTLS::~AnyTLS() { client_->Close(); }

Task<Result<net::NetConnPtr>> AnyTLS::DialSession(ContextPtr ctx) {
  component::dialer::Dialer dialer = component::dialer::NewDialer(DialOptions());
  auto d = BorrowDialerWithProxy(dialer, option_.basic.dialer_proxy);
  if (!d.has_value()) co_return Fail(d.error());
  auto raw = co_await (*d)->DialContext(ctx, "tcp", Addr());
  if (!raw.has_value()) co_return Fail(raw.error());
  auto c = co_await transport::vmess::StreamTLSConn(ctx, *raw, tls_);
  // The TCP connection is already open when the TLS handshake fails, so it is closed here before
  // the error goes back.
  if (!c.has_value()) {
    (*raw)->Close();
    co_return Fail(c.error());
  }
  co_return *c;
}

Task<Result<constant::ConnPtr>> AnyTLS::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  net::SocketAddr dest;
  // A name takes precedence over an IP, so the server receives the name even when an address is
  // known too.
  if (!metadata->host.empty()) {
    dest = net::SocketAddr("tcp", metadata->host, metadata->dst_port);
  } else if (metadata->dst_ip.IsValid()) {
    dest = net::SocketAddr("tcp", netip::AddrPort(metadata->dst_ip, metadata->dst_port));
  } else {
    dest = net::SocketAddr("tcp", "<nil>", metadata->dst_port);
  }
  const auto addr = transport::socks5::ParseAddrToSocksAddr(dest);
  auto c = co_await client_->CreateProxy(std::move(ctx), addr);
  if (!c.has_value()) co_return Fail(c.error());
  co_return NewConn(*c, *this);
}

Task<Result<constant::PacketConnPtr>> AnyTLS::ListenPacketContext(ContextPtr ctx,
                                                                  const constant::MetadataPtr& metadata) {
  // The UDP request below is built from an IP, so a name is resolved first and the result stored
  // in `metadata`. `ctx` is passed by copy here because it is still needed for the stream.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  // The stream is opened to a marker name with port 0 and not to the real target; the target
  // travels in the UDP-over-TCP request instead.
  const auto marker =
      transport::socks5::ParseAddrToSocksAddr(net::SocketAddr("tcp", std::string(uot::kMagicAddressV2), 0));
  auto c = co_await client_->CreateProxy(std::move(ctx), marker);
  if (!c.has_value()) co_return Fail(c.error());
  const net::SocketAddr dest("udp", netip::AddrPort(metadata->dst_ip.Unmap(), metadata->dst_port));
  auto pc = std::make_shared<uot::Conn>(*c, uot::Request{false, dest}, /*client=*/true);
  // Needs the adapter to be owned by a shared_ptr, otherwise shared_from_this throws.
  co_return NewPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

constant::ProxyInfo AnyTLS::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

Error AnyTLS::Close() {
  client_->Close();
  return Error();
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option) {
  AnyTLSOption opt = option;
  BaseOption base = BaseOptionFrom(opt.name, opt.server, opt.port, constant::AdapterType::kAnyTLS, opt.udp, opt.basic);
  transport::vmess::TLSConfig tls;
  // ECH options that don't parse fail the whole outbound; it is not created without them.
  if (opt.ech_opts) {
    auto e = Parse(*opt.ech_opts);
    if (!e.has_value()) return Fail(e.error());
    tls.ECH = *e;
  }
  // The server's own name or address is used for TLS when no SNI is configured.
  tls.Host = opt.sni.empty() ? opt.server : opt.sni;
  tls.SkipCertVerify = opt.skip_cert_verify;
  tls.NextProtos = opt.alpn;
  tls.FingerPrint = opt.fingerprint;
  tls.Certificate = opt.certificate;
  tls.PrivateKey = opt.private_key;
  tls.ClientFingerprint = opt.client_fingerprint;
  return std::make_shared<AnyTLS>(std::move(base), std::move(opt), std::move(tls));
}

}  // namespace harlix::adapter::outbound
