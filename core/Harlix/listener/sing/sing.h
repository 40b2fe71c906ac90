// The bridge between the protocol servers and the tunnel: decoded streams
// become connection records for HandleTCPConn, decoded datagram flows
// become UDP packets for HandleUDPPacket with their replies written back,
// and the reserved marker destinations (UDP over a stream, multiplexing)
// are served instead of being dialed.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::listener::sing {

// Multiplexing settings ("mux-option").
struct BrutalOptions {
  bool enabled = false;
  std::string up, down;
};
struct MuxOption {
  bool padding = false;
  BrutalOptions brutal;
};

struct ListenerConfig {
  std::shared_ptr<constant::Tunnel> tunnel;
  constant::Type type;
  adapter::inbound::Additions additions;
  Duration udp_timeout{};
  MuxOption mux_option;
};

// What a server decoded: protocol name, source and destination.
struct AddrRecord {
  std::string protocol;
  net::SocketAddr source;
  net::SocketAddr destination;
};

// The reserved destinations: "v1.mux.cool" and the two UDP-over-TCP
// markers; compared exactly. (The marker of the stream-multiplexing
// protocol is not recognised: that protocol is not part of this build, and
// a request for it is dialled as an ordinary name, which fails.)
bool IsSpecialFqdn(std::string_view domain);

// A reply or read failure that just ends a flow: time-outs, closed
// connections and cancelled contexts.
bool ShouldIgnorePacketError(const Error& err);

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  static Result<std::shared_ptr<ListenerHandler>> New(ListenerConfig config);

  // One decoded stream; returns when the tunnel has finished with it.
  // `extra` are the connection's own additions, applied last.
  Task<Error> NewConnection(net::NetConnPtr conn, AddrRecord record, adapter::inbound::Additions extra = {});
  // One decoded datagram flow; returns when it ends.
  Task<Error> NewPacketConnection(net::packet::EnhancePacketConnPtr pc, AddrRecord record,
                                  adapter::inbound::Additions extra = {}, net::SocketAddr in_addr = {});
  // A stream whose target the server read itself (SOCKS address bytes).
  Task<void> HandleSocket(std::span<const std::uint8_t> target, net::NetConnPtr conn,
                          adapter::inbound::Additions extra);
  // Serves a special destination; "not special fqdn" for any other.
  Task<Error> ParseSpecialFqdn(net::NetConnPtr conn, AddrRecord record, adapter::inbound::Additions extra);
  // Logs a server library's error at warning level.
  void NewError(const Error& err) const;

  const ListenerConfig& Config() const { return config_; }

 private:
  explicit ListenerHandler(ListenerConfig config) : config_(std::move(config)) {}
  ListenerConfig config_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

}  // namespace harlix::listener::sing
