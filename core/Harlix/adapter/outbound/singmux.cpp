/*
 * Puts a multiplexing client in front of a wrapped adapter. Requests go from SingMux to the
 * client, and when the client needs a new session it calls back into DialSession, which dials
 * through that same adapter. Both SingMux and the client's dial function therefore share ownership
 * of the adapter.
 */
#include "Harlix/adapter/outbound/singmux.h"

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/util.h"
#include "Harlix/constant/engine_services.h"

namespace harlix::adapter::outbound {
namespace {

namespace mux = transport::mux;

// A session's connection: the wrapped adapter's own dial to the marker
// destination, as an inner connection.
Task<Result<net::NetConnPtr>> DialSession(ContextPtr ctx, std::shared_ptr<ProxyAdapter> proxy, bool statistic) {
  // Each session gets its own metadata, because the tracker is handed the same pointer.
  auto m = std::make_shared<constant::Metadata>();
  m->network = constant::NetWork::kTCP;
  m->type = constant::Type::kINNER;
  m->host = std::string(mux::kMarkerHost);
  m->dst_port = mux::kMarkerPort;
  auto c = co_await proxy->DialContext(std::move(ctx), m);
  if (!c.has_value()) co_return Fail(c.error());
  constant::ConnPtr conn = std::move(*c);
  // Tracking applies to the session's connection as a whole, not to the streams inside it.
  if (statistic) conn = constant::TrackInner(std::move(conn), m);
  co_return net::NetConnPtr(std::move(conn));
}

}  // namespace

SingMux::SingMux(std::shared_ptr<ProxyAdapter> proxy, std::unique_ptr<mux::Client> client, bool only_tcp)
    : proxy_(std::move(proxy)), client_(std::move(client)), only_tcp_(only_tcp) {}

Result<std::shared_ptr<SingMux>> NewSingMux(const SingMuxOption& option, std::shared_ptr<ProxyAdapter> proxy) {
  auto protocol = mux::ParseProtocol(option.protocol);
  if (!protocol.has_value()) return Fail(protocol.error());
  mux::ClientOptions o;
  o.protocol = *protocol;
  o.max_connections = option.max_connections;
  o.min_streams = option.min_streams;
  o.max_streams = option.max_streams;
  // The default applies only if all three limits are 0; with max_connections = 4 alone,
  // min_streams stays 0.
  if (o.max_streams == 0 && o.max_connections == 0 && o.min_streams == 0) o.min_streams = 8;
  o.padding = option.padding;
  // A rate text that yields no value counts as 0 and does not fail the entry.
  o.brutal = {option.brutal_opts.enabled, StringToBps(option.brutal_opts.up).value_or(0),
              StringToBps(option.brutal_opts.down).value_or(0)};
  // The capture copies `proxy` and so must come before the move below. DialSession takes it by
  // value, so a dial under way holds its own reference.
  o.dial = [proxy, statistic = option.statistic](ContextPtr ctx) {
    return DialSession(std::move(ctx), proxy, statistic);
  };
  return std::make_shared<SingMux>(std::move(proxy), std::make_unique<mux::Client>(std::move(o)), option.only_tcp);
}

// Sessions run over the wrapped adapter, so they are reset before it closes.
Error SingMux::Close() {
  client_->Reset();
  return proxy_->Close();
}

constant::ProxyInfo SingMux::ProxyInfo() const {
  constant::ProxyInfo info = proxy_->ProxyInfo();
  info.smux = true;
  return info;
}

Task<Result<constant::ConnPtr>> SingMux::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  std::string host = metadata->host;
  if (host.empty()) host = metadata->dst_ip.IsValid() ? metadata->dst_ip.String() : "<nil>";
  net::SocketAddr dest = net::SocketAddr("tcp", host, metadata->dst_port);
  if (auto ip = netip::Addr::Parse(host); ip.has_value()) {
    dest = net::SocketAddr("tcp", netip::AddrPort(*ip, metadata->dst_port));
  }
  auto stream = co_await client_->DialContext(std::move(ctx), std::move(dest));
  if (!stream.has_value()) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<constant::PacketConnPtr>> SingMux::ListenPacketContext(ContextPtr ctx,
                                                                   const constant::MetadataPtr& metadata) {
  if (only_tcp_) co_return co_await proxy_->ListenPacketContext(std::move(ctx), metadata);
  // Resolution runs before the destination is read from the metadata.
  if (Error e = co_await proxy_->ResolveUDP(ctx, metadata)) co_return Fail(e);
  auto udp = metadata->UDPAddr();
  net::SocketAddr dest = udp ? *udp : net::SocketAddr("udp", netip::AddrPort(metadata->dst_ip, metadata->dst_port));
  auto pc = co_await client_->ListenPacket(std::move(ctx), std::move(dest));
  if (!pc.has_value()) co_return Fail(pc.error());
  // A null connection reported as success becomes an error, so NewPacketConn is not given one.
  if (!*pc) co_return Fail(Error::New("packetConn is nil"));
  co_return NewPacketConn(std::move(*pc), shared_from_this());
}

}  // namespace harlix::adapter::outbound
