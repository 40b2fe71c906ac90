#include "Harlix/adapter/outbound/shadowsocks.h"

#include <array>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/stream_dial.h"
#include "Harlix/adapter/outbound/util.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/proxydialer/proxydialer.h"
#include "Harlix/transport/shadowsocks/uot/uot.h"
#include "Harlix/transport/simpleobfs/obfs.h"

namespace harlix::adapter::outbound {
namespace {

namespace uot = transport::shadowsocks::uot;

// The plug-ins an entry may name whose transports are not part of this
// build, with the word of their failure message: naming one fails the entry
// at construction instead of silently talking plain Shadowsocks to a server
// that expects the plug-in.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPlugins = {{
    {"v2ray-plugin", "v2ray-plugin"},
    {"gost-plugin", "gost-plugin"},
    {"shadow-tls", "shadow-tls-plugin"},
    {"restls", "restls-plugin"},
    {"kcptun", "kcptun-plugin"},
}};

const Error& ErrPluginUnavailable() {
  static const Error e = Error::New("plug-in transport not available in this build", ErrorKind::kUnsupported);
  return e;
}

}  // namespace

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
  SimpleObfsOption obfs;
  if (option.plugin == "obfs") {
    obfs.host = std::string(kDefaultObfsHost);
    const auto decoder = structure::NewDecoder({.TagKey = "obfs", .WeakTypes = true});
    if (Error e = decoder.Decode(option.plugin_opts, obfs)) {
      return Fail(Errorf("ss %s initialize obfs error: %w", base.addr, e));
    }
    if (obfs.mode != "tls" && obfs.mode != "http") {
      return Fail(Errorf("ss %s obfs mode error: %s", base.addr, obfs.mode));
    }
  }
  ShadowSocksOption opt = option;
  if (opt.udp_over_tcp_version == 0) opt.udp_over_tcp_version = 1;
  if (opt.udp_over_tcp_version != 1 && opt.udp_over_tcp_version != 2) {
    return Fail(Errorf("ss %s unknown udp over tcp protocol version: %d", base.addr, opt.udp_over_tcp_version));
  }
  return std::make_shared<ShadowSocks>(std::move(base), std::move(*method), std::move(opt), std::move(obfs));
}

ShadowSocks::ShadowSocks(BaseOption base, transport::shadowsocks::method::MethodPtr method, ShadowSocksOption option,
                         SimpleObfsOption obfs)
    : Base(std::move(base)),
      method_(std::move(method)),
      option_(std::move(option)),
      obfs_mode_(option_.plugin == "obfs" ? obfs.mode : ""),
      obfs_option_(std::move(obfs)) {}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  co_return co_await DialStream(std::move(ctx), *this, option_.basic.dialer_proxy, metadata);
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                                   const constant::MetadataPtr& metadata) {
  co_return co_await DialStreamWithDialer(std::move(ctx), *this, option_.basic.dialer_proxy, BorrowDialer(dialer),
                                          metadata);
}

Task<Result<net::NetConnPtr>> ShadowSocks::StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                             const constant::MetadataPtr& metadata) {
  if (obfs_mode_ == "tls") {
    c = transport::simpleobfs::NewTLSObfs(std::move(c), obfs_option_.host);
  } else if (obfs_mode_ == "http") {
    c = transport::simpleobfs::NewHTTPObfs(std::move(c), obfs_option_.host, std::to_string(option_.port));
  }
  std::vector<std::byte> dest;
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
  if (net::NeedHandshake(*c)) co_return method_->DialEarlyConn(std::move(c), std::move(dest));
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
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  auto server = co_await ResolveUDPAddr(ctx, "udp", Addr(), Options().prefer);
  if (!server.has_value()) co_return Fail(server.error());
  auto pc = co_await d->ListenPacket(ctx, "udp", ":0", server->AddrPort());
  if (!pc.has_value()) co_return Fail(pc.error());
  auto conn = method_->DialPacketConn(*pc, *server);
  co_return NewPacketConn(std::move(conn), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketOnStreamConn(ContextPtr ctx, net::NetConnPtr c,
                                                                            const constant::MetadataPtr& metadata) {
  if (!option_.udp_over_tcp) co_return Fail(ErrNoSupport());
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  const net::SocketAddr dest("udp", netip::AddrPort(metadata->dst_ip.Unmap(), metadata->dst_port));
  std::optional<uot::Request> request;
  if (option_.udp_over_tcp_version == 2) request = uot::Request{false, dest};
  auto conn = std::make_shared<uot::Conn>(std::move(c), std::move(request), /*client=*/true);
  co_return NewPacketConn(std::move(conn), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

}  // namespace harlix::adapter::outbound
