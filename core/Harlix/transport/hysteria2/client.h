// The Hysteria2 client: one QUIC connection (HTTP/3 for its authentication)
// that carries TCP connections as streams and UDP sessions as datagrams. It
// connects on first use and again once its connection has ended; the
// server's answer to the authentication sets the congestion control (Brutal
// at the agreed rate, or BBR).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/runtime/sync.h"
#include "Harlix/transport/hysteria/packet_dialer.h"
#include "Harlix/transport/hysteria2/udp.h"
#include "Harlix/transport/quic/config.h"

namespace harlix::transport::hysteria2 {

inline constexpr size_t kDefaultUDPMTU = 1197;

struct ClientConfig {
  std::string server;                // "host:port", resolved before each connection
  std::vector<std::uint16_t> ports;  // port hopping; empty: none
  Duration hop_interval{};
  std::uint64_t send_bps = 0;  // "up"; 0: unknown
  std::uint64_t recv_bps = 0;  // "down", announced to the server
  std::string password;
  std::string salamander;  // obfuscation password; empty: none
  quic::ClientTls tls;     // ALPN "h3" when empty
  quic::Config quic;
  int cwnd = 0;  // BBR's initial window in packets; 0: 32
  size_t udp_mtu = kDefaultUDPMTU;
};

class Client {
 public:
  Client(ClientConfig config, hysteria::PacketDialerPtr dialer);
  ~Client();

  // A stream to `address` ("host:port") once the server accepted it.
  Task<Result<net::NetConnPtr>> DialTCP(const std::string& address);
  // A new UDP session; "UDP disabled by server" when the server refused UDP.
  Task<Result<std::shared_ptr<UDPSession>>> ListenUDP();
  // Closes the connection with `reason`; later dials fail with "closed".
  Error Close(std::string_view reason = "");

  const ClientConfig& Config() const { return config_; }

  struct Conn;

 private:
  Task<Result<std::shared_ptr<Conn>>> Current();
  Task<Result<std::shared_ptr<Conn>>> Connect();

  const ClientConfig config_;
  const hysteria::PacketDialerPtr dialer_;
  AsyncMutex connect_mu_;
  std::mutex mu_;
  std::shared_ptr<Conn> conn_;
  bool closed_ = false;
  std::atomic<std::uint32_t> next_session_{0};
};

}  // namespace harlix::transport::hysteria2
