// The TUIC server on one UDP socket: accepts QUIC connections, routes each
// stream and datagram by its first byte to the version-4 handler (when
// tokens are configured) or the version-5 handler (when users are), settles
// every connection's authentication within a time-out, and hands TCP
// streams and whole UDP datagrams to the engine through two callbacks.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/constant/adapters_packet.h"
#include "Harlix/transport/quic/config.h"

namespace harlix::transport::quic {
class Listener;
}

namespace harlix::transport::tuic {

// A stream whose Connect was read, its destination in SOCKS form and the
// authenticated user's UUID text (empty for version 4).
using HandleTcpFunc = std::function<Error(net::NetConnPtr conn, std::vector<std::uint8_t> target, std::string user)>;
// A whole datagram with its destination in SOCKS form and the user.
using HandleUdpFunc =
    std::function<Error(std::vector<std::uint8_t> target, constant::UDPPacketPtr packet, std::string user)>;

struct ServerOption {
  HandleTcpFunc handle_tcp;
  HandleUdpFunc handle_udp;
  quic::ServerTls tls;
  quic::Config quic;
  std::vector<std::array<std::uint8_t, 32>> tokens;  // version 4
  std::map<common::utils::UUID, std::string> users;  // version 5: UUID → password
  std::string congestion_controller;
  Duration authentication_timeout = std::chrono::seconds(1);
  size_t max_udp_relay_packet_size = 1252;
  int cwnd = 32;
};

// Associations one connection may keep at once; Packets that would open
// more are dropped.
inline constexpr size_t kMaxAssociations = 1024;

class Server {
 public:
  // Starts the QUIC listener on `pc` (which it then owns).
  static Result<std::unique_ptr<Server>> New(std::shared_ptr<const ServerOption> option, net::NetPacketConnPtr pc);
  ~Server();

  // Accepts connections until the listener closes; returns that error. The
  // task holds the listener itself, so it may outlive the server.
  Task<Error> Serve();
  // Closes the listener, its socket and its connections.
  Error Close();
  net::SocketAddr Addr() const;

 private:
  Server(std::shared_ptr<const ServerOption> option, std::shared_ptr<quic::Listener> l)
      : option_(std::move(option)), listener_(std::move(l)) {}
  std::shared_ptr<const ServerOption> option_;
  std::shared_ptr<quic::Listener> listener_;
};

}  // namespace harlix::transport::tuic
