// The Hysteria client: the TCP connections and UDP associations of one
// outbound over a single QUIC connection to the server. It connects on first
// use, authenticates on a control stream, takes the rate the server grants
// for its congestion sender, opens one stream per TCP connection or UDP
// association, carries UDP in QUIC datagrams (fragmented when too large) and
// reconnects when the connection has failed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/transport/congestion/sender.h"
#include "Harlix/transport/hysteria/obfs.h"
#include "Harlix/transport/hysteria/packet_dialer.h"
#include "Harlix/transport/hysteria/protocol.h"
#include "Harlix/transport/quic/connection.h"

namespace harlix::transport::hysteria {

using CongestionFactory = std::function<std::unique_ptr<congestion::CongestionSender>(std::uint64_t bps)>;

struct ClientConfig {
  std::string server_addr;   // "host:port"
  std::string server_ports;  // port-hopping list; empty: no hopping
  std::string protocol;      // "udp" (or empty), "wechat-video", "faketcp"
  std::uint64_t send_bps = 0;
  std::uint64_t recv_bps = 0;
  std::vector<std::byte> auth;
  CongestionFactory congestion_factory;  // may be empty
  ObfuscatorPtr obfuscator;              // may be null
  quic::ClientTls tls;
  quic::Config quic;
  Duration hop_interval = std::chrono::seconds(10);
  bool fast_open = false;
};

// A UDP association: payloads with their peers as "host:port" text.
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  // The next message; "closed" once the association has ended.
  virtual Task<Result<std::pair<std::vector<std::byte>, std::string>>> ReadFrom() = 0;
  virtual Task<Error> WriteTo(std::span<const std::byte> payload, const std::string& addr) = 0;
  virtual Error Close() = 0;
  virtual net::SocketAddr LocalAddr() const = 0;
};
using UDPConnPtr = std::shared_ptr<UDPConn>;

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();

  Task<Result<net::NetConnPtr>> DialTCP(const std::string& host, std::uint16_t port, PacketDialerPtr dialer);
  Task<Result<UDPConnPtr>> DialUDP(PacketDialerPtr dialer);
  // Closes the QUIC connection; every later dial fails with "closed".
  Error Close();

  // The QUIC dial over the carriage the protocol names.
  static Task<Result<quic::ConnectionPtr>> QUICDial(const ClientConfig& cfg, PacketDialerPtr dialer);

  struct Association;
  struct Sessions;

 private:
  struct Opened {
    quic::ConnectionPtr conn;
    quic::StreamPtr stream;
    std::shared_ptr<Sessions> sessions;
  };
  Task<Error> ConnectToServer(PacketDialerPtr dialer);  // reconnect lock held
  Task<Result<Opened>> OpenStreamWithReconnect(PacketDialerPtr dialer);

  const ClientConfig config_;
  AsyncMutex reconnect_mu_;
  // Guarded by reconnect_mu_, read under state_mu_ by Close.
  std::mutex state_mu_;
  quic::ConnectionPtr conn_;
  std::shared_ptr<Sessions> sessions_;
  // The datagram reader of each connection and the association watchers;
  // Close stops it, and the closed connection ends them.
  TaskGroup tasks_;
  bool closed_ = false;
};

}  // namespace harlix::transport::hysteria
