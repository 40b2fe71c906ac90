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
#include "Harlix/constant/adapters.h"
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

// The reserved destinations: the stream-multiplexing marker, "v1.mux.cool"
// and the two UDP-over-TCP markers; compared exactly.
bool IsSpecialFqdn(std::string_view domain);

// A record as the protocol servers' address form: the inbound type's text,
// the source IP and port, and the destination host (else the IP text, else
// "<nil>") with its port, an IP address when the host is one.
AddrRecord ConvertMetadata(const constant::Metadata& m);

// How a protocol server reaches a handshake server through the engine: a
// stream into the tunnel, by the rules or through the proxy named.
class Dialer final : public constant::Dialer {
 public:
  Dialer(std::shared_ptr<constant::Tunnel> tunnel, std::string proxy)
      : tunnel_(std::move(tunnel)), proxy_(std::move(proxy)) {}
  // "tcp", "tcp4" and "tcp6" only; "unsupported network %s" otherwise.
  Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  // Always "unsupported ListenPacket".
  Task<Result<net::NetPacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                   netip::AddrPort rAddrPort) override;

 private:
  std::shared_ptr<constant::Tunnel> tunnel_;
  std::string proxy_;
};

// A reply or read failure that just ends a flow: time-outs, closed
// connections and cancelled contexts.
bool ShouldIgnorePacketError(const Error& err);

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  static Result<std::shared_ptr<ListenerHandler>> New(ListenerConfig config);

  // One decoded stream; returns when the tunnel has finished with it.
  // `extra` are the connection's own additions, applied last.
  Task<Error> NewConnection(net::NetConnPtr conn, AddrRecord record, adapter::inbound::Additions extra = {});
  // One decoded datagram flow; returns when it ends. A flow to the
  // packet-addr marker is decoded per datagram (each names its destination,
  // each reply its source).
  Task<Error> NewPacketConnection(net::packet::EnhancePacketConnPtr pc, AddrRecord record,
                                  adapter::inbound::Additions extra = {}, net::SocketAddr in_addr = {});
  // A stream whose target the server read itself (SOCKS address bytes).
  Task<void> HandleSocket(std::span<const std::uint8_t> target, net::NetConnPtr conn,
                          adapter::inbound::Additions extra);
  // A Mux.Cool stream (the multiplexed command of VMess and VLESS, or the
  // "v1.mux.cool" destination): each session it opens becomes a stream or
  // flow of its own, to the session's destination, under `record`'s
  // protocol and source; returns when the stream ends.
  Task<Error> NewMuxCoolConnection(net::NetConnPtr conn, AddrRecord record, adapter::inbound::Additions extra = {});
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
