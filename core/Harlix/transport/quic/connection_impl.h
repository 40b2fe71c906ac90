// The inside of a Connection: the ngtcp2 connection, its TLS session, the
// callbacks ngtcp2 makes, the packet writer and the congestion slot.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/transport/congestion/rtt_tracker.h"
#include "Harlix/transport/congestion/sender.h"
#include "Harlix/transport/congestion/sender_driver.h"
#include "Harlix/transport/quic/connection.h"
#include "Harlix/transport/quic/own_tls.h"

namespace harlix::transport::quic {

class ServerTlsContext;
class ClientTlsContext;
class SessionCache;

// Room for one packet in a send batch.
inline constexpr size_t kPacketSlot = 1500;

socklen_t ToSockaddr(const netip::AddrPort& ap, sockaddr_storage* ss);
netip::AddrPort FromSockaddr(const sockaddr* sa);

struct Connection::Impl {
  ~Impl();

  Connection* owner = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  // The engine's own TLS instead of `session` (connections with ECH).
  std::unique_ptr<OwnTls> own_tls;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local{}, remote{};
  ngtcp2_path_storage path{};
  std::shared_ptr<const ServerTlsContext> server_tls;
  std::shared_ptr<const ClientTlsContext> client_tls;
  bool reset_received = false;
  // Client: where the server's tickets go, under which key, and whether
  // this connection sent early data on one.
  std::shared_ptr<SessionCache> session_cache;
  std::string cache_key;
  bool early_attempted = false;

  // The congestion slot: the sender, the RTT statistics it reads, the
  // driver that calls it, and one ACK frame's records being collected.
  std::unique_ptr<congestion::CongestionSender> sender;
  std::unique_ptr<congestion::SenderDriver> driver;
  congestion::RTTStats rtt;
  congestion::RttTracker rtt_tracker{rtt};
  std::vector<congestion::AckedPacketInfo> acked;
  std::vector<congestion::LostPacketInfo> lost;
  bool ecn_mark = false;
  // ECN marks count as congestion (the engine's settings when it was made).
  bool ecn = !component::settings::Current()->QUICDisableECN;
  bool rtt_sampled = false;
  std::int64_t loss_prior = 0;
  size_t datagram_size = 0;
  // The first packet the sender saw leave: packets sent before it was
  // installed are none of its business when they are acknowledged or lost.
  std::int64_t first_sender_packet = -1;
  bool Sent(std::int64_t pn) const { return first_sender_packet >= 0 && pn >= first_sender_packet; }

  // Sets up the path and the callbacks and settings both sides share.
  void Prepare(const Config& cfg, ngtcp2_callbacks* cb, ngtcp2_settings* settings, ngtcp2_transport_params* params);
  // Without `tls` the engine's own TLS runs the handshake with `settings`.
  Error StartClient(const Config& cfg, const ClientTls& settings, std::shared_ptr<const ClientTlsContext> tls,
                    std::span<const std::uint8_t> scid);
  Error StartServer(const Config& cfg, std::shared_ptr<const ServerTlsContext> tls, const ngtcp2_pkt_hd& hd,
                    std::span<const std::uint8_t> scid, std::span<const std::uint8_t, 16> reset_token);

  // Client: keeps the tickets the server gives, and resumes with the one
  // kept for it, with early data, when the settings ask for 0-RTT.
  void Resume(const Config& cfg, const ClientTls& tls);
  // Gives the connection its TLS session and keep-alive.
  Error Attach(const Config& cfg, Result<gnutls_session_t> s);
  // Builds up to `max` packets into `batch` (one slot each); 0 or an
  // ngtcp2 error.
  // Packets for the batch's path go into `batch`/`sizes` and that path's peer
  // into `to`; a packet for another path (a probe while the peer moves) goes
  // to `elsewhere` with its peer.
  int WritePackets(std::vector<std::byte>& batch, std::vector<size_t>& sizes, size_t max, netip::AddrPort& to,
                   std::vector<std::pair<std::vector<std::byte>, netip::AddrPort>>& elsewhere);
  std::vector<std::byte> WriteClose(std::uint64_t code, std::string_view reason, bool application);
  // End the connection after an ngtcp2 failure; the CONNECTION_CLOSE to send,
  // if any.
  std::vector<std::byte> FailOnRead(int rv);
  std::vector<std::byte> FailOnExpiry(int rv);
  std::vector<std::byte> FailOnWrite(int rv);
  size_t MaxDatagramPayload();

  void InstallSender(std::unique_ptr<congestion::CongestionSender> s);
  // Losses reported outside an ACK (the loss timer), and the path size.
  void AfterLossTimer(ngtcp2_tstamp now);
  void AfterAckEvents();
  void TakeRtt(const ngtcp2_conn_stat* cstat, ngtcp2_tstamp now);
  void SyncWindow(ngtcp2_conn_stat* cstat);
};

}  // namespace harlix::transport::quic
