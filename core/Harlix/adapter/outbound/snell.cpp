#include "Harlix/adapter/outbound/snell.h"

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/stream_dial.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/proxydialer/proxydialer.h"
#include "Harlix/transport/simpleobfs/obfs.h"

namespace harlix::adapter::outbound {

namespace tsnell = transport::snell;

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option) {
  BaseOption base =
      BaseOptionFrom(option.name, option.server, option.port, constant::AdapterType::kSnell, option.udp, option.basic);
  SimpleObfsOption obfs;
  // The default has to be in place before decoding, which writes into the same object.
  obfs.host = std::string(kDefaultObfsHost);
  const auto decoder = structure::NewDecoder({.TagKey = "obfs", .WeakTypes = true});
  if (Error e = decoder.Decode(option.obfs_opts, obfs)) {
    return Fail(Errorf("snell %s initialize obfs error: %w", base.addr, e));
  }
  if (!obfs.mode.empty() && obfs.mode != "tls" && obfs.mode != "http") {
    return Fail(Errorf("snell %s obfs mode error: %s", base.addr, obfs.mode));
  }
  const int version = option.version == 0 ? 1 : option.version;
  // Runs after 0 has become 1, so an entry without a version that asks for UDP is refused here.
  // Version 4 with UDP falls through to the range error, and of the accepted versions only 3 may
  // have UDP on.
  if ((version == 1 || version == 2) && option.udp) return Fail(Errorf("snell version %d not support UDP", version));
  if (version < 1 || version > 3) return Fail(Errorf("snell version error: %d", version));
  return std::make_shared<Snell>(std::move(base), option, std::move(obfs), version);
}

// psk_ reads option_ and not the moved-from parameter, so option_ must be declared before psk_ in
// the class: members are initialised in declaration order.
Snell::Snell(BaseOption base, SnellOption option, SimpleObfsOption obfs, int version)
    : Base(std::move(base)),
      option_(std::move(option)),
      psk_(option_.psk.begin(), option_.psk.end()),
      obfs_(std::move(obfs)),
      version_(version) {
  // Only version 2 fills pool_, and DialContext touches it only for that version.
  if (version_ != 2) return;
  // The pool's factory outlives no adapter state it needs: it copies what
  // it uses.
  const auto dial_options = DialOptions();
  const std::string addr = Addr();
  const std::string dialer_proxy = option_.basic.dialer_proxy;
  // The body of a coroutine lambda reads its captures from the closure object, not from its own
  // frame, so the stored closure must outlive each call it has started.
  auto make = [dial_options, addr, dialer_proxy, psk = psk_, obfs = obfs_,
               port = option_.port](ContextPtr ctx) -> Task<Result<tsnell::SnellPtr>> {
    std::shared_ptr<constant::Dialer> d =
        std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(dial_options));
    if (!dialer_proxy.empty()) {
      // The plain dialer is passed in as the base, and the named proxy's dialer then takes its
      // place.
      auto pd = component::proxydialer::NewByName(dialer_proxy, d);
      if (!pd.has_value()) co_return Fail(pd.error());
      d = std::move(*pd);
    }
    auto c = co_await d->DialContext(ctx, "tcp", addr);
    if (!c.has_value()) co_return Fail(c.error());
    net::NetConnPtr raw = *c;
    if (obfs.mode == "tls") raw = transport::simpleobfs::NewTLSObfs(std::move(raw), obfs.host);
    if (obfs.mode == "http") raw = transport::simpleobfs::NewHTTPObfs(std::move(raw), obfs.host, std::to_string(port));
    // The version is fixed at 2 because the constructor returns early for the others.
    co_return tsnell::StreamConn(std::move(raw), psk, 2);
  };
  pool_ = tsnell::NewPool(std::move(make));
}

constant::ProxyInfo Snell::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

tsnell::SnellPtr Snell::SnellStream(net::NetConnPtr c) const {
  if (obfs_.mode == "tls") c = transport::simpleobfs::NewTLSObfs(std::move(c), obfs_.host);
  if (obfs_.mode == "http") {
    c = transport::simpleobfs::NewHTTPObfs(std::move(c), obfs_.host, std::to_string(option_.port));
  }
  return tsnell::StreamConn(std::move(c), psk_, version_);
}

// The UDP header is given no destination, while the TCP header takes host and port. The host name
// wins over dst_ip when both are set.
Task<Error> Snell::WriteRequestHeader(net::NetConn& c, const constant::MetadataPtr& metadata) const {
  if (metadata->network == constant::NetWork::kUDP) co_return co_await tsnell::WriteUDPHeader(c, version_);
  const std::string host = metadata->host.empty() ? metadata->dst_ip.String() : metadata->host;
  co_return co_await tsnell::WriteHeader(c, host, metadata->dst_port, version_);
}

Task<Result<net::NetConnPtr>> Snell::StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                       const constant::MetadataPtr& metadata) {
  net::NetConnPtr s = SnellStream(std::move(c));
  auto guard = net::SetupContextForConn(ctx, s);
  Error err = co_await WriteRequestHeader(*s, metadata);
  // `err` is passed by address and can change here, so it is tested only afterwards.
  co_await guard.Done(&err);
  if (err) co_return Fail(err);
  co_return s;
}

Task<Result<constant::ConnPtr>> Snell::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  if (version_ != 2) co_return co_await DialStream(std::move(ctx), *this, option_.basic.dialer_proxy, metadata);
  // A new pooled connection is dialled whatever the caller's cancellation:
  // it outlives this request.
  auto s = co_await pool_->Get();
  if (!s.has_value()) co_return Fail(s.error());
  auto c = std::make_shared<tsnell::PoolConn>(*s, pool_);
  // The caller's ctx takes effect from here: it covers the header write, not the Get above.
  auto guard = net::SetupContextForConn(ctx, c);
  Error err = co_await WriteRequestHeader(*c, metadata);
  co_await guard.Done(&err);
  if (err) {
    c->Close();
    co_return Fail(err);
  }
  co_return NewConn(c, *this);
}

// Takes this path for version 2 as well, bypassing the pool, because the pool's factory builds its
// own dialer and could not use the caller's.
Task<Result<constant::ConnPtr>> Snell::DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                             const constant::MetadataPtr& metadata) {
  co_return co_await DialStreamWithDialer(std::move(ctx), *this, option_.basic.dialer_proxy, BorrowDialer(dialer),
                                          metadata);
}

Task<Result<constant::PacketConnPtr>> Snell::ListenPacketContext(ContextPtr ctx,
                                                                 const constant::MetadataPtr& metadata) {
  component::dialer::Dialer dialer = component::dialer::NewDialer(DialOptions());
  // `dialer` is a local passed by reference, so the call is awaited here to keep it alive until
  // the inner coroutine ends.
  co_return co_await ListenPacketWithDialer(std::move(ctx), dialer, metadata);
}

Task<Result<constant::PacketConnPtr>> Snell::ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                                    const constant::MetadataPtr& metadata) {
  auto d = BorrowDialerWithProxy(dialer, option_.basic.dialer_proxy);
  if (!d.has_value()) co_return Fail(d.error());
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  // Even a UDP flow gets a TCP connection of its own to the server.
  auto raw = co_await (*d)->DialContext(ctx, "tcp", Addr());
  if (!raw.has_value()) co_return Fail(raw.error());
  auto c = co_await StreamConnContext(ctx, *raw, metadata);
  // `raw` still refers to the connection after the failed handshake, which allows closing it
  // explicitly.
  if (!c.has_value()) {
    (*raw)->Close();
    co_return Fail(c.error());
  }
  // The cast is unchecked. It holds because StreamConnContext returns exactly what
  // tsnell::StreamConn made; a further layer added there would break it.
  auto stream = std::static_pointer_cast<tsnell::Snell>(*c);
  auto pc = std::make_shared<tsnell::PacketConn>(stream->Stream());
  co_return NewPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

}  // namespace harlix::adapter::outbound
