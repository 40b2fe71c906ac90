// One TUIC client endpoint (version 4 or 5): at most one QUIC connection to
// the server, made on first use and again after it failed, authenticated in
// the background; each TCP connection is a bidirectional stream, each UDP
// association a UdpConn whose Packets go as datagrams (native mode) or on
// unidirectional streams (quic mode). Clients are shared through the pool.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/constant/metadata.h"
#include "Harlix/transport/quic/config.h"

namespace harlix::transport::tuic {

struct ClientOption {
  std::uint8_t ver = 5;
  quic::ClientTls tls;
  quic::Config quic;
  common::utils::UUID uuid;              // version 5
  std::string password;                  // version 5
  std::array<std::uint8_t, 32> token{};  // version 4
  bool native_udp = true;                // false: quic mode
  std::string congestion_controller;
  int cwnd = 32;
  Duration request_timeout{};  // version 4: limit for the Connect's Response (0: none)
  bool fast_open = false;      // version 4: return before the Response
  size_t max_udp_relay_packet_size = 1252;
  std::int64_t max_open_streams = 90;
};
using ClientOptionPtr = std::shared_ptr<const ClientOption>;

// Opens the UDP socket a new QUIC connection runs on and resolves the
// server: the socket and the server's address.
using DialFunc = std::function<Task<Result<std::pair<net::NetPacketConnPtr, net::SocketAddr>>>(ContextPtr)>;

// "tuic: too many open streams".
const Error& ErrTooManyOpenStreams();
// "tuic: client closed".
const Error& ErrClientClosed();

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `udp`: this client serves UDP associations (TCP otherwise).
  Client(ClientOptionPtr option, bool udp, DialFunc dial);
  // Force-closes the connection with "tuic: client closed".
  ~Client();

  // A TCP connection through the server to the record's destination.
  Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, const constant::Metadata& metadata);
  // A new UDP association.
  Task<Result<net::packet::EnhancePacketConnPtr>> ListenPacket(ContextPtr ctx);

  // Streams and associations open, each counted until 5 s after its close.
  std::int64_t OpenStreams() const;
  TimePoint LastVisited() const;
  void SetLastVisited(TimePoint t);
  // Retires the client: its connection closes once nothing is open.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace harlix::transport::tuic
