/*
 * Turns a TUIC entry into client settings and into an adapter that dials through a pool of QUIC
 * clients. NewTuic checks the entry, has TuicSettingsOf derive the settings and builds the adapter
 * with its own pool. Plain dials share that pool, while a dial that brings its own dialer gets a
 * pool for that call alone, tied to the connection it returns. Either way DialOn and ListenOn do
 * the work, and DialCarrier opens the UDP socket when a pool asks for one. The pool callbacks hold
 * a plain pointer to the adapter, so the adapter must outlive any dial they start.
 */
#include "Harlix/adapter/outbound/tuic.h"

#include <algorithm>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/quic_dialer.h"
#include "Harlix/adapter/outbound/stream_dial.h"
#include "Harlix/adapter/outbound/util.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/transport/quic/tls.h"
#include "Harlix/transport/shadowsocks/uot/uot.h"
#include "Harlix/transport/tuic/protocol.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::adapter::outbound {

namespace tuic = transport::tuic;
namespace uot = transport::shadowsocks::uot;
using CarrierResult = Result<std::pair<net::NetPacketConnPtr, net::SocketAddr>>;

// Derives the settings on a copy, so the caller's option keeps its zeros. The order counts:
// defaults are filled in first because the frame, relay and stream limits below are computed from
// them.
Result<TuicSettings> TuicSettingsOf(const TuicOption& in) {
  TuicOption o = in;
  TuicSettings s;
  tuic::ClientOption& c = s.client;
  if (Error e = SetQUICECH(o.ech_opts, c.tls)) return Fail(e);

  // The fallback is the server option, not ip: an entry with both connects to ip but still names
  // server in the TLS hello.
  c.tls.server_name = o.sni.empty() ? o.server : o.sni;
  if (o.disable_sni) {
    // Without a name in the hello this stack cannot check the certificate
    // against one; only an unverified connection can leave it out.
    if (!o.skip_cert_verify) {
      return Fail(Errorf("tuic %s: disable-sni needs skip-cert-verify here", o.name));
    }
    // Has to come after the fallback above, which would otherwise put a name back.
    c.tls.server_name.clear();
  }
  c.tls.insecure_skip_verify = o.skip_cert_verify;
  if (Error e = SetQUICTLSOptions(o.fingerprint, o.certificate, o.private_key, c.tls)) return Fail(e);
  c.tls.alpn = o.alpn.empty() ? std::vector<std::string>{"h3"} : o.alpn;

  // Zero means not set. For the heartbeat a negative value counts as not set too, while a negative
  // max_open_streams passes here and is raised to 1 further down.
  if (o.request_timeout == 0) o.request_timeout = 8000;
  if (o.heartbeat_interval <= 0) o.heartbeat_interval = 10000;
  if (o.max_udp_relay_packet_size == 0) o.max_udp_relay_packet_size = 1252;
  if (o.max_open_streams == 0) o.max_open_streams = 100;
  if (o.cwnd == 0) o.cwnd = 32;

  std::int64_t frame = o.max_datagram_frame_size;
  // The frame must hold the packet header as well as the payload. With the default relay size of
  // 1252 and a header reserve of 27 it comes to 1279.
  if (frame == 0) frame = static_cast<std::int64_t>(tuic::kPacketHeaderReserve) + o.max_udp_relay_packet_size;
  frame = std::min<std::int64_t>(frame, 1400);
  // The relay size is worked back from the capped frame: 1500 asks for a frame of 1527, is cut to
  // 1400 and leaves 1373. A frame size given in the entry overrides the relay option in the same
  // way, so 1200 leaves 1173.
  const std::int64_t relay = frame - static_cast<std::int64_t>(tuic::kPacketHeaderReserve);
  s.max_datagram_frame_size = frame;

  transport::quic::Config& q = c.quic;
  // A window given in the entry sets both the initial and the maximum size, so it starts at its
  // ceiling; only the defaults leave room to grow. recv_window_conn sizes the stream windows and
  // recv_window those of the whole connection.
  q.initial_stream_window = o.recv_window_conn ? o.recv_window_conn : 1572864;
  q.max_stream_window = o.recv_window_conn ? o.recv_window_conn : 15728640;
  q.initial_connection_window = o.recv_window ? o.recv_window : 6710886;
  q.max_connection_window = o.recv_window ? o.recv_window : 67108864;
  // Adds a tenth, rounded up: 100 gives 110, 50 gives 55 and 5 gives 6. The floor of 1 is applied
  // while the value is still signed, since a negative one would turn into a huge count in the
  // cast.
  const std::int64_t incoming = o.max_open_streams + (o.max_open_streams + 9) / 10;
  q.max_incoming_streams = static_cast<std::uint64_t>(std::max<std::int64_t>(incoming, 1));
  q.max_incoming_uni_streams = q.max_incoming_streams;
  q.keep_alive_period = std::chrono::milliseconds(o.heartbeat_interval);
  q.disable_path_mtu_discovery = o.disable_mtu_discovery;
  q.enable_datagrams = true;
  // reduce-rtt: each new connection resumes with the ticket of the last one
  // and carries its first streams in 0-RTT packets.
  if (o.reduce_rtt) {
    q.enable_0rtt = true;
    c.tls.session_cache = std::make_shared<transport::quic::SessionCache>();
  }

  // An exact match: an empty mode, or "QUIC" in capitals, selects native datagrams.
  c.native_udp = o.udp_relay_mode != "quic";
  c.congestion_controller = o.congestion_controller;
  c.cwnd = o.cwnd;
  // A limit of 100, whether defaulted or written in the entry, becomes 90 for the client; other
  // values pass unchanged. s.max_open_streams below keeps the 100.
  std::int64_t streams = o.max_open_streams == 100 ? 90 : o.max_open_streams;
  c.max_open_streams = std::max<std::int64_t>(streams, 1);
  s.max_open_streams = o.max_open_streams;
  // A frame smaller than the header reserve makes relay negative, and casting that to size_t would
  // give an enormous limit, so it becomes 0.
  const size_t relay_size = relay > 0 ? static_cast<size_t>(relay) : 0;
  // The token alone picks the version. When it is set the uuid is not parsed, so even an
  // unreadable one is accepted. The request timeout and fast open are handed on only in this
  // branch.
  if (!o.token.empty()) {
    c.ver = tuic::kVer4;
    c.token = tuic::GenTKN(o.token);
    c.request_timeout = std::chrono::milliseconds(o.request_timeout);
    c.fast_open = o.fast_open;
    c.max_udp_relay_packet_size = relay_size;
  } else {
    c.ver = tuic::kVer5;
    // An unreadable id is a mistake in the entry, not the all-zero user.
    auto uuid = common::utils::ParseUUID(o.uuid);
    if (!uuid) return Fail(Errorf("tuic %s: invalid uuid: %s", o.name, o.uuid));
    c.uuid = *uuid;
    c.password = o.password;
    // Version 5 has a second ceiling, so the default relay size of 1252 ends up as 1170.
    c.max_udp_relay_packet_size = std::min(tuic::kMaxFragmentPayloadV5, relay_size);
  }
  return s;
}

// client_option_ takes its copy of the pointer before the body moves the parameter into the pool;
// PoolThrough needs that copy later.
Tuic::Tuic(BaseOption base, TuicOption option, tuic::ClientOptionPtr client)
    : Base(std::move(base)), option_(std::move(option)), client_option_(client) {
  pool_ = std::make_unique<tuic::PoolClient>(std::move(client),
                                             [this](ContextPtr ctx) { return DialOwnCarrier(std::move(ctx)); });
}

// The dialer lives in this coroutine's frame and DialCarrier takes it by reference, so the call is
// awaited here; handing back the inner task would leave it with a dead reference.
Task<CarrierResult> Tuic::DialOwnCarrier(ContextPtr ctx) {
  component::dialer::Dialer dialer = component::dialer::NewDialer(DialOptions());
  co_return co_await DialCarrier(std::move(ctx), dialer);
}

// A pool can ask for a socket after the relay dial that made it has ended. The slot is null by
// then, and the request fails with an error instead of using a dialer that is gone.
Task<CarrierResult> Tuic::DialCarrierThrough(ContextPtr ctx, std::shared_ptr<constant::Dialer*> dialer) {
  if (*dialer == nullptr) co_return Fail(Errorf("tuic %s: the dialer of this relay dial is gone", Name()));
  co_return co_await DialCarrier(std::move(ctx), **dialer);
}

// Resolves the server before opening the socket, because ListenPacket is told the remote address.
// The same address goes back with the socket for the pool to use. A failure at any step is passed
// on as it is.
Task<CarrierResult> Tuic::DialCarrier(ContextPtr ctx, constant::Dialer& dialer) {
  auto d = BorrowDialerWithProxy(dialer, option_.basic.dialer_proxy);
  if (!d) co_return Fail(d.error());
  auto server = co_await ResolveUDPAddr(ctx, "udp", Addr(), Options().prefer);
  if (!server) co_return Fail(server.error());
  auto pc = co_await (*d)->ListenPacket(ctx, "udp", ":0", server->AddrPort());
  if (!pc) co_return Fail(pc.error());
  co_return std::pair<net::NetPacketConnPtr, net::SocketAddr>(std::move(*pc), *server);
}

// The new pool shares client_option_ with the adapter's own one, so both run on the same settings.
// The callback copies the slot pointer, which keeps the slot itself valid after the caller's frame
// has ended.
std::shared_ptr<tuic::PoolClient> Tuic::PoolThrough(std::shared_ptr<constant::Dialer*> dialer) {
  return std::make_shared<tuic::PoolClient>(
      client_option_, [this, dialer](ContextPtr ctx) { return DialCarrierThrough(std::move(ctx), dialer); });
}

// The pool comes by reference and must last across the await; callers pass either the member pool
// or one they hold in a local pointer.
Task<Result<constant::ConnPtr>> Tuic::DialOn(ContextPtr ctx, tuic::PoolClient& pool,
                                             const constant::MetadataPtr& metadata) {
  auto c = co_await pool.DialContext(std::move(ctx), *metadata);
  if (!c) co_return Fail(c.error());
  co_return NewConn(*c, *this);
}

Task<Result<constant::ConnPtr>> Tuic::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  co_return co_await DialOn(std::move(ctx), *pool_, metadata);
}

Task<Result<constant::ConnPtr>> Tuic::DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                            const constant::MetadataPtr& metadata) {
  // The dialer is borrowed for this call only. The pool sees it through this slot, which is
  // cleared straight after the dial, on success and failure alike.
  auto slot = std::make_shared<constant::Dialer*>(&dialer);
  auto pool = PoolThrough(slot);
  auto c = co_await DialOn(std::move(ctx), *pool, metadata);
  *slot = nullptr;
  if (!c) co_return Fail(c.error());
  // Without this reference the local pointer would be the last owner, and the pool would be
  // destroyed on return.
  if (auto* holder = dynamic_cast<RefHolder*>(c->get())) holder->AddRef(std::move(pool));
  co_return std::move(*c);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                                   const constant::MetadataPtr& metadata) {
  // The same borrowed slot and single-call pool as in DialContextWithDialer.
  auto slot = std::make_shared<constant::Dialer*>(&dialer);
  auto pool = PoolThrough(slot);
  auto pc = co_await ListenOn(std::move(ctx), *pool, metadata);
  *slot = nullptr;
  if (!pc) co_return Fail(pc.error());
  if (auto* holder = dynamic_cast<RefHolder*>(pc->get())) holder->AddRef(std::move(pool));
  co_return std::move(*pc);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  co_return co_await ListenOn(std::move(ctx), *pool_, metadata);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenOn(ContextPtr ctx, tuic::PoolClient& pool,
                                                     const constant::MetadataPtr& metadata) {
  // Runs before either way of carrying UDP; the UDP-over-TCP branch reads the destination IP from
  // the metadata further down.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  if (!option_.udp_over_stream) {
    auto pc = co_await pool.ListenPacket(std::move(ctx));
    if (!pc) co_return Fail(pc.error());
    co_return NewPacketConn(std::move(*pc), std::move(self));
  }
  const bool v2 = option_.udp_over_stream_version == 2;
  // The stream is dialed to a marker host name that tells the server to expect UDP-over-TCP. The
  // marker is a copy, since the real destination in metadata is still needed after the dial.
  constant::Metadata marker = *metadata;
  marker.host = std::string(v2 ? uot::kMagicAddressV2 : uot::kMagicAddress);
  marker.dst_port = 0;
  auto c = co_await pool.DialContext(std::move(ctx), marker);
  if (!c) co_return Fail(c.error());
  const net::SocketAddr dest("udp", netip::AddrPort(metadata->dst_ip.Unmap(), metadata->dst_port));
  std::optional<uot::Request> request;
  // Only version 2 passes a request with the destination; for version 1 it stays empty.
  if (v2) request = uot::Request{false, dest};
  auto pc = std::make_shared<uot::Conn>(*c, std::move(request), /*client=*/true);
  co_return NewPacketConn(std::move(pc), std::move(self));
}

constant::ProxyInfo Tuic::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option) {
  TuicOption opt = option;
  if (opt.udp_over_stream_version == 0) opt.udp_over_stream_version = 1;
  // An explicit ip replaces the server name as the address to connect to.
  const std::string host = opt.ip.empty() ? opt.server : opt.ip;
  // Checked before the settings are derived, so an entry with both a bad version and a bad uuid is
  // refused for its version.
  if (opt.udp_over_stream_version != 1 && opt.udp_over_stream_version != 2) {
    return Fail(Errorf("tuic %s unknown udp over stream protocol version: %d",
                       BaseOptionFrom(opt.name, host, opt.port, constant::AdapterType::kTuic, true, opt.basic).addr,
                       opt.udp_over_stream_version));
  }
  auto settings = TuicSettingsOf(opt);
  if (!settings) return Fail(settings.error());
  // Reads opt, so it has to precede the move of opt into the adapter below.
  BaseOption base = BaseOptionFrom(opt.name, host, opt.port, constant::AdapterType::kTuic, true, opt.basic);
  // Set for both protocol versions, unlike the client's own fast_open.
  base.tfo = opt.fast_open;
  auto client = std::make_shared<const tuic::ClientOption>(std::move(settings->client));
  return std::make_shared<Tuic>(std::move(base), std::move(opt), std::move(client));
}

}  // namespace harlix::adapter::outbound

#pragma GCC diagnostic pop
