/*
 * Builds a Hysteria2 client from a proxy entry and opens TCP connections and UDP sessions through
 * it. NewHysteria2 checks and maps the options in order and returns the first error, so it creates
 * an adapter only once the client config is complete. The client is made once, in the constructor,
 * together with its packet dialer; dials reuse it, and both Close and the destructor shut it down
 * with the same reason.
 */
#include "Harlix/adapter/outbound/hysteria2.h"

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/adapter/outbound/quic_dialer.h"
#include "Harlix/adapter/outbound/util.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/utils/ranges.h"

namespace harlix::adapter::outbound {
namespace h2 = transport::hysteria2;

Hysteria2::Hysteria2(BaseOption base, Hysteria2Option option, h2::ClientConfig client)
    : Base(std::move(base)), option_(std::move(option)) {
  // The dialer is derived from the base options and option_, so both must be set first. One dialer
  // serves the client for its whole life, whereas Hysteria makes one per dial.
  client_ = std::make_unique<h2::Client>(
      std::move(client), NewQUICPacketDialer(DialOptions(), option_.basic.dialer_proxy, Options().prefer));
}

Hysteria2::~Hysteria2() { client_->Close("proxy removed"); }

Task<Result<constant::ConnPtr>> Hysteria2::DialContext(ContextPtr, const constant::MetadataPtr& metadata) {
  std::string host = metadata->host;
  // A host name goes out unresolved; the IP is used only when there is no name.
  if (host.empty()) host = metadata->dst_ip.IsValid() ? metadata->dst_ip.String() : "<nil>";
  auto c = co_await client_->DialTCP(netip::JoinHostPort(host, std::to_string(metadata->dst_port)));
  if (!c.has_value()) co_return Fail(c.error());
  co_return NewConn(*c, *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria2::ListenPacketContext(ContextPtr ctx,
                                                                     const constant::MetadataPtr& metadata) {
  // A failed lookup ends here, before a session is opened.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Fail(e);
  auto session = co_await client_->ListenUDP();
  if (!session.has_value()) co_return Fail(session.error());
  // A successful result can still hold a null session, which must not reach the wrapper below.
  if (!*session) co_return Fail(Error::New("packetConn is nil"));
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(*session),
                          std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

constant::ProxyInfo Hysteria2::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

Error Hysteria2::Close() { return client_->Close("proxy removed"); }

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option) {
  Hysteria2Option opt = option;
  BaseOption base =
      BaseOptionFrom(opt.name, opt.server, opt.port, constant::AdapterType::kHysteria2, /*udp=*/true, opt.basic);
  h2::ClientConfig c;
  if (!opt.obfs.empty()) {
    // The password is tested before the type, so an unknown type without a password reports the
    // missing password.
    if (opt.obfs_password.empty()) return Fail(Error::New("missing obfs password"));
    if (opt.obfs != "salamander") return Fail(Errorf("unknown obfs type: %s", opt.obfs));
    c.salamander = opt.obfs_password;
  }
  if (Error e = SetQUICECH(opt.ech_opts, c.tls)) return Fail(e);
  c.tls.server_name = opt.sni.empty() ? opt.server : opt.sni;
  c.tls.insecure_skip_verify = opt.skip_cert_verify;
  // Runs after insecure_skip_verify is set, because a fingerprint changes that flag.
  if (Error e = SetQUICTLSOptions(opt.fingerprint, opt.certificate, opt.private_key, c.tls)) return Fail(e);
  c.tls.alpn = opt.alpn;
  c.udp_mtu = opt.udp_mtu > 0 ? static_cast<size_t>(opt.udp_mtu) : h2::kDefaultUDPMTU;
  // The windows the client uses when a key is 0.
  auto window = [](int v, std::uint64_t fallback) { return v > 0 ? static_cast<std::uint64_t>(v) : fallback; };
  c.quic.initial_stream_window = window(opt.initial_stream_receive_window, 8388608);
  c.quic.max_stream_window = window(opt.max_stream_receive_window, 8388608);
  c.quic.initial_connection_window = window(opt.initial_connection_receive_window, 20971520);
  c.quic.max_connection_window = window(opt.max_connection_receive_window, 20971520);
  c.quic.max_idle_timeout = std::chrono::seconds(30);
  c.quic.keep_alive_period = std::chrono::seconds(10);
  // A missing or unreadable rate becomes 0 here and is no error, unlike in NewHysteria.
  c.send_bps = StringToBps(opt.up).value_or(0);
  c.recv_bps = StringToBps(opt.down).value_or(0);
  c.password = opt.password;
  c.cwnd = opt.cwnd;
  if (!opt.ports.empty()) {
    auto ranges = common::utils::NewUnsignedRanges<std::uint16_t>(opt.ports);
    if (!ranges.has_value()) return Fail(ranges.error());
    // Expands the ranges to single ports: 20000-20010 gives 11 entries.
    ranges->Range([&](std::uint16_t p) {
      c.ports.push_back(p);
      return true;
    });
    if (!c.ports.empty()) {
      // The test for 0 has to come first: 0 means the default of 30, while other values below 5
      // are raised to 5. The other way round, 0 would end up as 5.
      if (opt.hop_interval == 0) opt.hop_interval = 30;
      if (opt.hop_interval < 5) opt.hop_interval = 5;
      c.hop_interval = std::chrono::seconds(opt.hop_interval);
    }
  }
  // Port 0 is accepted only if the ports list gave at least one port.
  if (opt.port == 0 && c.ports.empty()) return Fail(Error::New("invalid port"));
  c.server = base.addr;
  return std::make_shared<Hysteria2>(std::move(base), std::move(opt), std::move(c));
}

}  // namespace harlix::adapter::outbound
