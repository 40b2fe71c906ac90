/*
 * Turns a decoded Shadowsocks entry into an adapter, then opens TCP streams and UDP flows through
 * it. NewShadowSocks checks the cipher, the plug-in options and the UDP-over-TCP version once, and
 * the dial methods rely on that result. On an open connection, StreamConnContext first adds the
 * plug-in layer, then chooses the destination address and sends or queues the Shadowsocks request.
 * UDP either goes as datagrams from a socket of its own or, with udp_over_tcp, takes the stream
 * path first and is wrapped by ListenPacketOnStreamConn. A kcptun entry is always of the second
 * kind, and its streams come from the shared client in plugin_ rather than from a TCP dial.
 */
#include "Harlix/adapter/outbound/shadowsocks.h"

#include <array>
#include <atomic>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/stream_dial.h"
#include "Harlix/adapter/outbound/util.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/proxydialer/proxydialer.h"
#include "Harlix/transport/shadowsocks/uot/uot.h"
#include "Harlix/transport/shadowtls/shadowtls.h"
#include "Harlix/transport/simpleobfs/obfs.h"
#include "Harlix/transport/v2rayplugin/websocket.h"

namespace harlix::adapter::outbound {
namespace {

namespace uot = transport::shadowsocks::uot;

// The plug-ins an entry may name whose transports are not part of this
// build, with the word of their failure message: naming one fails the entry
// at construction instead of silently talking plain Shadowsocks to a server
// that expects the plug-in.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kPlugins = {{
    {"restls", "restls-plugin"},
}};

// The error is built once, on first use, and the same object is wrapped into each refusal, so its
// kind is set in one place.
const Error& ErrPluginUnavailable() {
  static const Error e = Error::New("plug-in transport not available in this build", ErrorKind::kUnsupported);
  return e;
}

// How long an early stream behind shadow-tls waits for the caller's first
// write before its request leaves alone: a server that speaks first (SMTP,
// FTP, SSH) answers only once the far side has connected, and its client
// writes nothing before that answer.
constexpr auto kSpeaksFirstWait = std::chrono::milliseconds(100);

// An early stream whose request leaves with the first write, or on its own
// when a read comes first and no write follows within `wait`.
class RequestWhenIdleConn final : public net::PassThroughConn {
 public:
  RequestWhenIdleConn(net::NetConnPtr early, Duration wait) : PassThroughConn(std::move(early)), wait_(wait) {}

  // Gives a writer up to wait_ to send the request along with its data. If none has come by then,
  // this read claims the request and flushes it alone, and only then reads the answer. After sent_
  // is set, reads go straight to the upstream.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (!sent_.IsSet()) {
      co_await sent_.Wait(Clock::now() + wait_);
      // exchange returns the old value, so exactly one caller, reader or writer, sees false and
      // sends the request. A plain load followed by a store would let both send it.
      if (!claimed_.exchange(true)) {
        Error e = co_await transport::shadowsocks::method::Method::Flush(*Upstream());
        // Set even when the flush failed: a writer that lost the claim waits on sent_ without a
        // deadline and would otherwise hang. The error itself goes to this reader.
        sent_.Set();
        if (e) co_return Fail(e);
      } else if (!sent_.IsSet()) {
        co_await sent_.Wait();
      }
    }
    co_return co_await Upstream()->Read(buf);
  }
  // The first write takes the claim and carries the request with its data. If a reader has claimed
  // it already, the write waits until that flush is over, so that data does not overtake the
  // request.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (!claimed_.exchange(true)) {
      sent_.Set();  // this write carries the request; a read may go on at once
    } else if (!sent_.IsSet()) {
      co_await sent_.Wait();
    }
    co_return co_await Upstream()->Write(buf);
  }
  // Until sent_ is set, traffic has to pass through this wrapper, since a caller going straight to
  // the upstream would skip the claim. Afterwards the wrapper adds nothing and may be bypassed.
  bool ReaderReplaceable() const override { return sent_.IsSet(); }
  bool WriterReplaceable() const override { return sent_.IsSet(); }
  bool ReaderPossiblyReplaceable() const override { return !sent_.IsSet(); }

 private:
  const Duration wait_;
  // claimed_ settles who sends the request, sent_ tells the others that they may go on. Both
  // change once and are not reset.
  std::atomic<bool> claimed_{false};
  Event sent_;
};

}  // namespace

// Checks run in a fixed order, cipher, plug-in, then UDP-over-TCP version, and the first failure
// is the one reported. Nothing is dialled here.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  BaseOption base = BaseOptionFrom(option.name, option.server, option.port, constant::AdapterType::kShadowsocks,
                                   option.udp, option.basic);
  auto method = transport::shadowsocks::method::CreateMethod(option.cipher, option.password);
  if (!method.has_value()) {
    return Fail(Errorf("ss %s cipher: %s initialize error: %w", base.addr, option.cipher, method.error()));
  }
  for (const auto& [plugin, word] : kPlugins) {
    if (option.plugin == plugin) {
      return Fail(Errorf("ss %s initialize %s error: %w", base.addr, std::string(word), ErrPluginUnavailable()));
    }
  }
  ShadowSocks::Plugin plugin;
  // Reads the `obfs:` tags of the plug-in option records, while the entry's own fields carry
  // `proxy:` tags. One decoder serves all the plug-in branches below.
  const auto decoder = structure::NewDecoder({.TagKey = "obfs", .WeakTypes = true});
  if (option.plugin == "obfs") {
    SimpleObfsOption& obfs = plugin.obfs;
    // Set before decoding, so that the default stays when the options name no host.
    obfs.host = std::string(kDefaultObfsHost);
    if (Error e = decoder.Decode(option.plugin_opts, obfs)) {
      return Fail(Errorf("ss %s initialize obfs error: %w", base.addr, e));
    }
    // Missing options are caught here as well: mode is then empty and the message ends after
    // "error: ".
    if (obfs.mode != "tls" && obfs.mode != "http") {
      return Fail(Errorf("ss %s obfs mode error: %s", base.addr, obfs.mode));
    }
    plugin.mode = obfs.mode;
  } else if (option.plugin == "v2ray-plugin" || option.plugin == "gost-plugin") {
    // gost-plugin takes the same options but the HTTP-upgrade forms.
    const bool gost = option.plugin == "gost-plugin";
    V2rayObfsOption opts;
    opts.host = std::string(kDefaultObfsHost);
    if (Error e = decoder.Decode(option.plugin_opts, opts)) {
      return Fail(Errorf("ss %s initialize %s error: %w", base.addr, option.plugin, e));
    }
    if (opts.mode != "websocket") return Fail(Errorf("ss %s obfs mode error: %s", base.addr, opts.mode));
    // Cleared after decoding, so a gost-plugin entry that sets these keys still gets a plain
    // WebSocket.
    if (gost) opts.v2ray_http_upgrade = opts.v2ray_http_upgrade_fast_open = false;
    transport::v2rayplugin::Option v2ray;
    v2ray.Host = opts.host;
    // The port is the entry's own, because the plug-in options have none.
    v2ray.Port = std::to_string(option.port);
    v2ray.Path = opts.path;
    v2ray.Headers = opts.headers;
    v2ray.Mux = opts.mux;
    v2ray.V2rayHttpUpgrade = opts.v2ray_http_upgrade;
    v2ray.V2rayHttpUpgradeFastOpen = opts.v2ray_http_upgrade_fast_open;
    // Certificate, fingerprint and ECH settings count only with tls on. Without it they are not
    // copied, and ech_opts is not even parsed, so a bad value there raises no error.
    if (opts.tls) {
      v2ray.TLS = true;
      v2ray.SkipCertVerify = opts.skip_cert_verify;
      v2ray.Fingerprint = opts.fingerprint;
      v2ray.Certificate = opts.certificate;
      v2ray.PrivateKey = opts.private_key;
      auto ech = Parse(opts.ech_opts);
      if (!ech.has_value()) {
        return Fail(Errorf("ss %s initialize %s error: %w", base.addr, option.plugin, ech.error()));
      }
      v2ray.ECHConfig = std::move(*ech);
    }
    (gost ? plugin.gost : plugin.v2ray) = std::move(v2ray);
    plugin.mode = "websocket";
  }
  if (option.plugin == "shadow-tls") {
    ShadowTLSPluginOption opts;
    if (Error e = decoder.Decode(option.plugin_opts, opts)) {
      return Fail(Errorf("ss %s initialize shadow-tls-plugin error: %w", base.addr, e));
    }
    // The values are given by position and the first six are all strings, so swapping two would
    // still compile. client_fingerprint comes from the entry itself, the rest from the plug-in
    // options.
    plugin.shadow_tls = transport::shadowtls::ShadowTLSOption{
        opts.password,         opts.host,        opts.fingerprint,
        opts.certificate,      opts.private_key, option.client_fingerprint,
        opts.skip_cert_verify, opts.version,     opts.alpn ? *opts.alpn : std::vector<std::string>{"h2", "http/1.1"}};
    plugin.mode = "shadow-tls";
  }
  // A copy, because the caller's entry is const and the steps below may change the UDP-over-TCP
  // fields.
  ShadowSocksOption opt = option;
  if (option.plugin == "kcptun") {
    transport::kcptun::Config opts;
    if (Error e = decoder.Decode(option.plugin_opts, opts)) {
      return Fail(Errorf("ss %s initialize kcptun-plugin error: %w", base.addr, e));
    }
    auto client = transport::kcptun::Client::New(std::move(opts));
    if (!client.has_value()) return Fail(Errorf("ss %s initialize kcptun-plugin error: %w", base.addr, client.error()));
    plugin.kcptun = std::move(*client);
    plugin.mode = "kcptun";
    // Streams are all a KCP tunnel carries.
    opt.udp_over_tcp = true;
  }
  // Zero means that the entry gave no version and becomes 1. The check then runs even when
  // udp_over_tcp is off, so version 3 is refused in either case.
  if (opt.udp_over_tcp_version == 0) opt.udp_over_tcp_version = 1;
  if (opt.udp_over_tcp_version != 1 && opt.udp_over_tcp_version != 2) {
    return Fail(Errorf("ss %s unknown udp over tcp protocol version: %d", base.addr, opt.udp_over_tcp_version));
  }
  return std::make_shared<ShadowSocks>(std::move(base), std::move(*method), std::move(opt), std::move(plugin));
}

// Stores its parts unchecked. plugin.mode has to agree with the filled member, as NewShadowSocks
// arranges: mode "shadow-tls", for one, needs shadow_tls set, because StreamConnContext
// dereferences it.
ShadowSocks::ShadowSocks(BaseOption base, transport::shadowsocks::method::MethodPtr method, ShadowSocksOption option,
                         Plugin plugin)
    : Base(std::move(base)), method_(std::move(method)), option_(std::move(option)), plugin_(std::move(plugin)) {}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

Error ShadowSocks::Close() {
  if (plugin_.kcptun) plugin_.kcptun->Close();
  return Error();
}

// A kcptun entry gets a dialer from the adapter's own options and shares the path of
// DialContextWithDialer. Other entries go to DialStream.
Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  if (plugin_.kcptun) {
    component::dialer::Dialer dialer = component::dialer::NewDialer(DialOptions());
    co_return co_await DialContextWithDialer(std::move(ctx), dialer, metadata);
  }
  co_return co_await DialStream(std::move(ctx), *this, option_.basic.dialer_proxy, metadata);
}

// For kcptun, opens a stream on the client and runs the Shadowsocks request over it. The given
// dialer is used only if the client calls `dial` for a new session.
Task<Result<constant::ConnPtr>> ShadowSocks::DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                                   const constant::MetadataPtr& metadata) {
  if (!plugin_.kcptun) {
    co_return co_await DialStreamWithDialer(std::move(ctx), *this, option_.basic.dialer_proxy, BorrowDialer(dialer),
                                            metadata);
  }
  std::shared_ptr<constant::Dialer> d = BorrowDialer(dialer);
  // A configured dialer_proxy is looked up by name and built on top of the given dialer. An
  // unknown name fails here, before any stream is opened.
  if (!option_.basic.dialer_proxy.empty()) {
    auto pd = component::proxydialer::NewByName(option_.basic.dialer_proxy, d);
    if (!pd.has_value()) co_return Fail(pd.error());
    d = std::move(*pd);
  }
  // A new KCP session's socket: toward the server's UDP address, through
  // the same dialer a TCP connection would take.
  transport::kcptun::DialFunc dial =
      [this, d](ContextPtr c) -> Task<Result<std::pair<net::NetPacketConnPtr, net::SocketAddr>>> {
    // The server name is resolved inside the callback, so each call looks it up afresh. The
    // address is returned with the socket because a packet socket is not tied to one peer.
    auto server = co_await ResolveUDPAddr(c, "udp", Addr(), Options().prefer);
    if (!server.has_value()) co_return Fail(server.error());
    auto pc = co_await d->ListenPacket(c, "udp", ":0", server->AddrPort());
    if (!pc.has_value()) co_return Fail(pc.error());
    co_return std::pair<net::NetPacketConnPtr, net::SocketAddr>(std::move(*pc), *server);
  };
  auto stream = co_await plugin_.kcptun->OpenStream(ctx, dial);
  if (!stream.has_value()) co_return Fail(Errorf("%s connect error: %w", Addr(), stream.error()));
  // `raw` keeps a reference to the stream, since StreamConnContext takes the pointer by value and
  // returns none on failure. The close below depends on it.
  net::NetConnPtr raw = *stream;
  auto s = co_await StreamConnContext(ctx, raw, metadata);
  if (!s.has_value()) {
    raw->Close();
    co_return Fail(s.error());
  }
  co_return NewConn(*s, *this);
}

// Adds the layers from the outside in: the plug-in first, then the Shadowsocks request inside it.
// With mode "kcptun" or an empty one, `c` is used as it comes, as a KCP stream has its tunnel
// already.
Task<Result<net::NetConnPtr>> ShadowSocks::StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                             const constant::MetadataPtr& metadata) {
  if (plugin_.mode == "tls") {
    c = transport::simpleobfs::NewTLSObfs(std::move(c), plugin_.obfs.host);
  } else if (plugin_.mode == "http") {
    c = transport::simpleobfs::NewHTTPObfs(std::move(c), plugin_.obfs.host, std::to_string(option_.port));
  } else if (plugin_.mode == "websocket") {
    // NewShadowSocks fills one of the two whenever it sets this mode, so this catches a Plugin
    // handed straight to the constructor.
    if (!plugin_.v2ray && !plugin_.gost) {
      co_return Fail(Error::New("plugin options is required", ErrorKind::kInvalid));
    }
    // Only a starting value, which one of the two branches below replaces.
    Result<net::NetConnPtr> ws = Fail(Error::New("plugin options is required"));
    if (plugin_.v2ray) {
      ws = co_await transport::v2rayplugin::NewV2rayObfs(ctx, std::move(c), *plugin_.v2ray);
    } else {
      ws = co_await transport::v2rayplugin::NewGostWebsocket(ctx, std::move(c), *plugin_.gost);
    }
    if (!ws.has_value()) co_return Fail(Errorf("%s connect error: %w", Addr(), ws.error()));
    c = std::move(*ws);
  }
  bool early = false;
  if (plugin_.mode == "shadow-tls") {
    auto s = co_await transport::shadowtls::NewShadowTLS(ctx, std::move(c), *plugin_.shadow_tls);
    if (!s.has_value()) co_return Fail(s.error());
    c = std::move(*s);
    early = true;
  }
  std::vector<std::byte> dest;
  // For UDP over TCP the server is asked for a marker host on port 443 instead of the real target:
  // version 2 uses kMagicAddressV2, version 1 kMagicAddress. The real target is passed on in
  // ListenPacketOnStreamConn.
  if (metadata->network == constant::NetWork::kUDP && option_.udp_over_tcp) {
    constant::Metadata marker;
    marker.host = std::string(option_.udp_over_tcp_version == 2 ? uot::kMagicAddressV2 : uot::kMagicAddress);
    marker.dst_port = 443;
    auto a = SerializesSocksAddr(marker);
    dest = std::move(*a);
  } else {
    auto a = SerializesSocksAddr(*metadata);
    if (!a.has_value()) co_return Fail(a.error());
    dest = std::move(*a);
  }
  // A stream that still owes its own handshake carries the request with its
  // first write. Otherwise the request leaves now: a server that speaks
  // first (SMTP, FTP, MySQL) only answers once the far side has connected,
  // and the client writes nothing before that answer.
  if (early) {
    co_return std::make_shared<RequestWhenIdleConn>(method_->DialEarlyConn(std::move(c), std::move(dest)),
                                                    kSpeaksFirstWait);
  }
  if (net::NeedHandshake(*c)) co_return method_->DialEarlyConn(std::move(c), std::move(dest));
  // The guard is made while `c` is still valid, because the next line moves it. Done receives a
  // pointer to err, so the outcome is judged by err afterwards and not by `out`.
  auto guard = net::SetupContextForConn(ctx, c);
  auto out = co_await method_->DialConn(std::move(c), std::move(dest));
  Error err = out.has_value() ? Error() : out.error();
  co_await guard.Done(&err);
  if (err) co_return Fail(err);
  co_return out;
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(ContextPtr ctx,
                                                                       const constant::MetadataPtr& metadata) {
  component::dialer::Dialer dialer = component::dialer::NewDialer(DialOptions());
  co_return co_await ListenPacketWithDialer(std::move(ctx), dialer, metadata);
}

// With udp_over_tcp, dials a stream with the same metadata, whose UDP network makes
// StreamConnContext choose the marker address, and builds the packet flow on it. Otherwise opens a
// UDP socket toward the server and lets the method encipher each datagram.
Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                                          const constant::MetadataPtr& metadata) {
  if (option_.udp_over_tcp) {
    auto c = co_await DialContextWithDialer(ctx, dialer, metadata);
    if (!c.has_value()) co_return Fail(c.error());
    co_return co_await ListenPacketOnStreamConn(ctx, *c, metadata);
  }
  std::shared_ptr<constant::Dialer> d = BorrowDialer(dialer);
  if (!option_.basic.dialer_proxy.empty()) {
    auto pd = component::proxydialer::NewByName(option_.basic.dialer_proxy, d);
    if (!pd.has_value()) co_return Fail(pd.error());
    d = std::move(*pd);
  }
  // Both lookups, for the target and for the server, come before the socket is opened, so a failed
  // one leaves no socket behind.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  auto server = co_await ResolveUDPAddr(ctx, "udp", Addr(), Options().prefer);
  if (!server.has_value()) co_return Fail(server.error());
  auto pc = co_await d->ListenPacket(ctx, "udp", ":0", server->AddrPort());
  if (!pc.has_value()) co_return Fail(pc.error());
  auto conn = method_->DialPacketConn(*pc, *server);
  // shared_from_this needs an adapter owned by a shared_ptr, which is how NewShadowSocks creates
  // it. An adapter on the stack could not open packet flows.
  co_return NewPacketConn(std::move(conn), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

// Expects `c` to be a stream already requested for the marker address, as ListenPacketWithDialer
// prepares it. The option check comes first, so without udp_over_tcp neither the stream nor the
// metadata is touched.
Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketOnStreamConn(ContextPtr ctx, net::NetConnPtr c,
                                                                            const constant::MetadataPtr& metadata) {
  if (!option_.udp_over_tcp) co_return Fail(ErrNoSupport());
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  const net::SocketAddr dest("udp", netip::AddrPort(metadata->dst_ip.Unmap(), metadata->dst_port));
  std::optional<uot::Request> request;
  // Only version 2 names the target in a request of its own. For version 1 the optional stays
  // empty.
  if (option_.udp_over_tcp_version == 2) request = uot::Request{false, dest};
  auto conn = std::make_shared<uot::Conn>(std::move(c), std::move(request), /*client=*/true);
  co_return NewPacketConn(std::move(conn), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

}  // namespace harlix::adapter::outbound
