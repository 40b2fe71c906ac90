/*
 * Turns a proxy entry into a QUIC client that carries TCP connections and UDP flows. NewHysteria
 * is the way in: it maps the options to a client config, returns the first error it meets and
 * hands the result to the adapter, which builds its client at once. A dial goes through that one
 * client with a packet dialer made for the call, and the result is wrapped in the adapter's
 * connection type. UDP sessions pass through HyPacketConn first, which translates between text
 * addresses and socket addresses.
 */
#include "Harlix/adapter/outbound/hysteria.h"

#include <cstdlib>
#include <cstring>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/quic_dialer.h"
#include "Harlix/adapter/outbound/util.h"
#include "Harlix/common/convert/base64.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/deadline/packet_conn.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/transport/congestion/brutal.h"

namespace harlix::adapter::outbound {
namespace hy = transport::hysteria;

namespace {

// Bytes per second in one megabit per second: 1,000,000 bits / 8 = 125,000. It scales up_speed and
// down_speed, so 30 becomes 3,750,000.
constexpr std::uint64_t kMbps = 125000;

// The client's UDP session as a packet connection: peers as addresses (a
// domain name stays a name), payloads cut to the reader's buffer.
class HyPacketConn final : public net::NetPacketConn {
 public:
  explicit HyPacketConn(hy::UDPConnPtr session) : session_(std::move(session)) {}
  // A datagram longer than buf loses its tail: with room for 512 bytes, a 1200-byte message
  // returns 512 and the rest is dropped.
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    auto m = co_await session_->ReadFrom();
    if (!m.has_value()) co_return Fail(m.error());
    const size_t n = std::min(buf.size(), m->first.size());
    std::memcpy(buf.data(), m->first.data(), n);
    co_return std::pair<size_t, net::SocketAddr>(n, ParseAddr(m->second));
  }
  // The address is passed on as text, so a domain name is not resolved here. Success reports the
  // whole of buf as written.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    Error e = co_await session_->WriteTo(buf, addr.String());
    if (e) co_return Fail(e);
    co_return buf.size();
  }
  Error Close() override { return session_->Close(); }
  net::SocketAddr LocalAddr() const override { return session_->LocalAddr(); }
  // The deadline setters accept a time and do nothing with it, so callers have to go through the
  // net::deadline wrapper that ListenPacketContext adds.
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  // Tries an IP with port first, then a host name with port, as in example.test:53. Text that does
  // not split gives a default SocketAddr, and the read that carried it still succeeds.
  static net::SocketAddr ParseAddr(const std::string& text) {
    if (auto ap = netip::AddrPort::Parse(text); ap.has_value()) return net::SocketAddr("udp", *ap);
    auto hp = netip::SplitHostPort(text);
    if (!hp.has_value()) return net::SocketAddr();
    return net::SocketAddr("udp", hp->first, static_cast<std::uint16_t>(std::atoi(hp->second.c_str())));
  }
  const hy::UDPConnPtr session_;
};

}  // namespace

// Both rates must be readable and above zero. The upload is checked first, so its error is the one
// reported when both are bad.
Result<std::pair<std::uint64_t, std::uint64_t>> HysteriaOption::Speed() const {
  auto up_bps = StringToBps(up);
  if (!up_bps.has_value()) return Fail(up_bps.error());
  if (*up_bps == 0) return Fail(Errorf("invaild upload speed: %s", up));
  auto down_bps = StringToBps(down);
  if (!down_bps.has_value()) return Fail(down_bps.error());
  if (*down_bps == 0) return Fail(Errorf("invaild download speed: %s", down));
  return std::pair(*up_bps, *down_bps);
}

// client_ is built from the member client_config_, not from the moved-from parameter; this works
// because client_config_ is declared before client_.
Hysteria::Hysteria(BaseOption base, HysteriaOption option, hy::ClientConfig client)
    : Base(std::move(base)),
      option_(std::move(option)),
      client_config_(std::move(client)),
      client_(std::make_unique<hy::Client>(client_config_)) {}

Hysteria::~Hysteria() { client_->Close(); }

hy::PacketDialerPtr Hysteria::NewPacketDialer() {
  return NewQUICPacketDialer(DialOptions(), option_.basic.dialer_proxy, Options().prefer);
}

Task<Result<constant::ConnPtr>> Hysteria::DialContext(ContextPtr, const constant::MetadataPtr& metadata) {
  std::string host = metadata->host;
  // A host name is sent unresolved; the IP stands in only when there is no name.
  if (host.empty()) host = metadata->dst_ip.IsValid() ? metadata->dst_ip.String() : "<nil>";
  auto c = co_await client_->DialTCP(host, metadata->dst_port, NewPacketDialer());
  if (!c.has_value()) co_return Fail(c.error());
  co_return NewConn(*c, *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(ContextPtr ctx,
                                                                    const constant::MetadataPtr& metadata) {
  // A failed lookup ends here, before a session is opened. The session itself gets no destination,
  // as each packet names its own in WriteTo.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  auto session = co_await client_->DialUDP(NewPacketDialer());
  if (!session.has_value()) co_return Fail(session.error());
  co_return NewPacketConn(net::deadline::NewNetPacketConn(std::make_shared<HyPacketConn>(*session)),
                          std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

constant::ProxyInfo Hysteria::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

Error Hysteria::Close() { return client_->Close(); }

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option) {
  // A copy, because defaults are written back into protocol and hop_interval, and the adapter
  // keeps the filled-in version.
  HysteriaOption opt = option;
  BaseOption base =
      BaseOptionFrom(opt.name, opt.server, opt.port, constant::AdapterType::kHysteria, /*udp=*/true, opt.basic);
  // fast_open overrides whatever tfo the basic options held.
  base.tfo = opt.fast_open;
  base.mptcp = false;

  hy::ClientConfig c;
  c.tls.server_name = opt.sni.empty() ? opt.server : opt.sni;
  c.tls.insecure_skip_verify = opt.skip_cert_verify;
  // Has to follow the insecure_skip_verify assignment: a fingerprint turns that flag on here, and
  // assigning it later would undo this.
  if (Error e = SetQUICTLSOptions(opt.fingerprint, opt.certificate, opt.private_key, c.tls)) return Fail(e);
  if (Error e = SetQUICECH(opt.ech_opts, c.tls)) return Fail(e);
  c.tls.alpn = opt.alpn.empty() ? std::vector<std::string>{"hysteria"} : opt.alpn;

  c.quic.enable_datagrams = true;
  c.quic.keep_alive_period = std::chrono::seconds(10);
  c.quic.disable_path_mtu_discovery = opt.disable_mtu_discovery;
  // recv_window_conn sizes the stream windows, and recv_window below sizes those of the
  // connection. A configured value sets initial and maximum alike; the defaults leave room to grow
  // about tenfold, here from 1.5 MiB to 15 MiB.
  if (opt.recv_window_conn > 0) {
    c.quic.initial_stream_window = c.quic.max_stream_window = static_cast<std::uint64_t>(opt.recv_window_conn);
  } else {
    c.quic.initial_stream_window = 1572864;
    c.quic.max_stream_window = 15728640;
  }
  if (opt.recv_window > 0) {
    c.quic.initial_connection_window = c.quic.max_connection_window = static_cast<std::uint64_t>(opt.recv_window);
  } else {
    c.quic.initial_connection_window = 6710886;
    c.quic.max_connection_window = 67108864;
  }

  // obfs_protocol wins over protocol, and udp applies only when both are empty, so the order of
  // these two lines matters.
  if (!opt.obfs_protocol.empty()) opt.protocol = opt.obfs_protocol;
  if (opt.protocol.empty()) opt.protocol = "udp";
  if (opt.hop_interval == 0) opt.hop_interval = 10;

  // auth is base64 and wins over auth_str, whose bytes are used as they are. Bad base64 fails
  // instead of falling back to auth_str.
  if (!opt.auth.empty()) {
    auto decoded = common::convert::DecodeBase64With(opt.auth, common::convert::Base64Alphabet::kStd, true);
    if (!decoded) return Fail(Error::New("illegal base64 data in auth"));
    auto b = std::as_bytes(std::span(decoded->data(), decoded->size()));
    c.auth.assign(b.begin(), b.end());
  } else {
    auto b = std::as_bytes(std::span(opt.auth_str.data(), opt.auth_str.size()));
    c.auth.assign(b.begin(), b.end());
  }
  if (!opt.obfs.empty()) {
    auto k = std::as_bytes(std::span(opt.obfs.data(), opt.obfs.size()));
    c.obfuscator = std::make_shared<hy::XPlusObfuscator>(std::vector<std::byte>(k.begin(), k.end()));
  }
  // Runs whether or not the numeric speeds are set, so an entry with up_speed still needs a valid
  // up and down.
  auto speed = opt.Speed();
  if (!speed.has_value()) return Fail(speed.error());

  c.server_addr = base.addr;
  c.server_ports = opt.ports;
  c.protocol = opt.protocol;
  // The numeric keys win one by one: up_speed 30 with down 50 sends at 3,750,000 and receives at
  // 6,250,000 bytes per second.
  c.send_bps = opt.up_speed != 0 ? static_cast<std::uint64_t>(opt.up_speed) * kMbps : speed->first;
  c.recv_bps = opt.down_speed != 0 ? static_cast<std::uint64_t>(opt.down_speed) * kMbps : speed->second;
  c.congestion_factory = [](std::uint64_t bps) -> std::unique_ptr<transport::congestion::CongestionSender> {
    return transport::congestion::NewBrutalSender(static_cast<std::int64_t>(bps));
  };
  c.hop_interval = std::chrono::seconds(opt.hop_interval);
  c.fast_open = opt.fast_open;
  return std::make_shared<Hysteria>(std::move(base), std::move(opt), std::move(c));
}

}  // namespace harlix::adapter::outbound
