// The TUIC outbound (proxy entry type "tuic"): version 4 when a `token` is
// set, else version 5 with `uuid` and `password`. TCP connections are
// streams and UDP flows associations of the client pool's QUIC connections;
// `udp-over-stream` carries UDP as UDP-over-TCP inside one stream instead.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/adapter/outbound/ech_options.h"
#include "Harlix/transport/tuic/pool.h"

namespace harlix::adapter::outbound {

struct TuicOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  std::string token;
  std::string uuid;
  std::string password;
  std::string ip;
  int heartbeat_interval = 0;
  std::vector<std::string> alpn;
  bool reduce_rtt = false;
  int request_timeout = 0;
  std::string udp_relay_mode;
  std::string congestion_controller;
  bool disable_sni = false;
  int max_udp_relay_packet_size = 0;
  bool fast_open = false;
  int max_open_streams = 0;
  int cwnd = 0;
  bool skip_cert_verify = false;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  int recv_window_conn = 0;
  int recv_window = 0;
  bool disable_mtu_discovery = false;
  int max_datagram_frame_size = 0;
  std::string sni;
  std::optional<ECHOptions> ech_opts;
  bool udp_over_stream = false;
  int udp_over_stream_version = 0;
};
HARLIX_STRUCTURE(TuicOption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
                 HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port")"),
                 HARLIX_FIELD(token, R"(proxy:"token,omitempty")"), HARLIX_FIELD(uuid, R"(proxy:"uuid,omitempty")"),
                 HARLIX_FIELD(password, R"(proxy:"password,omitempty")"), HARLIX_FIELD(ip, R"(proxy:"ip,omitempty")"),
                 HARLIX_FIELD(heartbeat_interval, R"(proxy:"heartbeat-interval,omitempty")"),
                 HARLIX_FIELD(alpn, R"(proxy:"alpn,omitempty")"),
                 HARLIX_FIELD(reduce_rtt, R"(proxy:"reduce-rtt,omitempty")"),
                 HARLIX_FIELD(request_timeout, R"(proxy:"request-timeout,omitempty")"),
                 HARLIX_FIELD(udp_relay_mode, R"(proxy:"udp-relay-mode,omitempty")"),
                 HARLIX_FIELD(congestion_controller, R"(proxy:"congestion-controller,omitempty")"),
                 HARLIX_FIELD(disable_sni, R"(proxy:"disable-sni,omitempty")"),
                 HARLIX_FIELD(max_udp_relay_packet_size, R"(proxy:"max-udp-relay-packet-size,omitempty")"),
                 HARLIX_FIELD(fast_open, R"(proxy:"fast-open,omitempty")"),
                 HARLIX_FIELD(max_open_streams, R"(proxy:"max-open-streams,omitempty")"),
                 HARLIX_FIELD(cwnd, R"(proxy:"cwnd,omitempty")"),
                 HARLIX_FIELD(skip_cert_verify, R"(proxy:"skip-cert-verify,omitempty")"),
                 HARLIX_FIELD(fingerprint, R"(proxy:"fingerprint,omitempty")"),
                 HARLIX_FIELD(certificate, R"(proxy:"certificate,omitempty")"),
                 HARLIX_FIELD(private_key, R"(proxy:"private-key,omitempty")"),
                 HARLIX_FIELD(recv_window_conn, R"(proxy:"recv-window-conn,omitempty")"),
                 HARLIX_FIELD(recv_window, R"(proxy:"recv-window,omitempty")"),
                 HARLIX_FIELD(disable_mtu_discovery, R"(proxy:"disable-mtu-discovery,omitempty")"),
                 HARLIX_FIELD(max_datagram_frame_size, R"(proxy:"max-datagram-frame-size,omitempty")"),
                 HARLIX_FIELD(sni, R"(proxy:"sni,omitempty")"), HARLIX_FIELD(ech_opts, R"(proxy:"ech-opts,omitempty")"),
                 HARLIX_FIELD(udp_over_stream, R"(proxy:"udp-over-stream,omitempty")"),
                 HARLIX_FIELD(udp_over_stream_version, R"(proxy:"udp-over-stream-version,omitempty")"))

// The client settings an entry gives after its defaults, and the limits
// derived from them.
struct TuicSettings {
  transport::tuic::ClientOption client;
  int max_open_streams = 100;  // the option after its default
  std::int64_t max_datagram_frame_size = 0;
};
Result<TuicSettings> TuicSettingsOf(const TuicOption& option);

class Tuic final : public Base {
 public:
  Tuic(BaseOption base, TuicOption option, transport::tuic::ClientOptionPtr client);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  // As a hop of a relay chain: the QUIC connection's UDP socket comes from
  // `dialer` (the hops before this one). The engine's dialers are made for
  // each dial and have no identity to key a pool by, so each such call gets a
  // pool of its own, which the connection it returns keeps alive.
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                        const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                               const constant::MetadataPtr& metadata) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kAll; }
  constant::ProxyInfo ProxyInfo() const override;

 private:
  // The UDP socket of a new QUIC connection, through `dialer` (and
  // `dialer-proxy`), and the server's address resolved afresh.
  Task<Result<std::pair<net::NetPacketConnPtr, net::SocketAddr>>> DialCarrier(ContextPtr ctx, constant::Dialer& dialer);
  Task<Result<std::pair<net::NetPacketConnPtr, net::SocketAddr>>> DialOwnCarrier(ContextPtr ctx);
  Task<Result<std::pair<net::NetPacketConnPtr, net::SocketAddr>>> DialCarrierThrough(
      ContextPtr ctx, std::shared_ptr<constant::Dialer*> dialer);
  // A pool whose clients open their sockets through `*dialer` while it is
  // set; the caller clears it before the dialer goes.
  std::shared_ptr<transport::tuic::PoolClient> PoolThrough(std::shared_ptr<constant::Dialer*> dialer);
  Task<Result<constant::ConnPtr>> DialOn(ContextPtr ctx, transport::tuic::PoolClient& pool,
                                         const constant::MetadataPtr& metadata);
  Task<Result<constant::PacketConnPtr>> ListenOn(ContextPtr ctx, transport::tuic::PoolClient& pool,
                                                 const constant::MetadataPtr& metadata);

  TuicOption option_;
  transport::tuic::ClientOptionPtr client_option_;
  std::unique_ptr<transport::tuic::PoolClient> pool_;
};

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

}  // namespace harlix::adapter::outbound
