// The UDP sessions of one Hysteria2 connection, on either side: each is a
// packet connection whose datagrams travel as UDP messages in QUIC
// datagrams, with a reassembly state of its own. The connection's datagram
// reader hands every message to its session.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/transport/hysteria2/protocol.h"
#include "Harlix/transport/quic/connection.h"

namespace harlix::transport::hysteria2 {

class UDPSession final : public net::NetPacketConn {
 public:
  UDPSession(quic::ConnectionPtr conn, std::uint32_t id, size_t mtu, Duration idle,
             std::function<void(UDPSession*)> on_close);
  ~UDPSession() override;

  // The next message: its payload and the address it names (the peer on the
  // client side, the destination on the server side). Fails with
  // errors::Closed() once closed, errors::Timeout() when idle too long.
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override;
  // Sends a message naming `addr`, fragmented when larger than the datagram
  // limit (or the session's MTU).
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override;
  Error Close() override;
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint) override { return {}; }

  std::uint32_t ID() const { return id_; }
  // The far end of the QUIC connection.
  net::SocketAddr RemoteAddr() const { return conn_->RemoteAddr(); }
  // From the connection's datagram reader only.
  void Deliver(const UDPMessage& m);

 private:
  const quic::ConnectionPtr conn_;
  const std::uint32_t id_;
  const size_t mtu_;
  const Duration idle_;  // zero: none
  std::function<void(UDPSession*)> on_close_;
  Chan<Defragger::Complete> queue_{1024};
  Defragger defrag_;  // the reader's alone
  std::atomic<std::uint16_t> packet_id_{0};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  TimePoint read_deadline_ = kNoDeadline;
};

// The sessions of one connection by identifier.
class SessionTable {
 public:
  std::shared_ptr<UDPSession> Find(std::uint32_t id);
  void Add(const std::shared_ptr<UDPSession>& s);
  void Remove(std::uint32_t id, const UDPSession* s);
  // Closes every session (the connection ended).
  void CloseAll();

 private:
  std::mutex mu_;
  std::map<std::uint32_t, std::weak_ptr<UDPSession>> table_;
};

// Reads the connection's datagrams until it ends; a message for an unknown
// session goes to `unknown` (the server opens a session; the client drops
// it).
Task<void> ReadDatagrams(quic::ConnectionPtr conn, std::shared_ptr<SessionTable> table,
                         std::function<void(const UDPMessage&)> unknown);

// "host:port" to an address: an IP address, else a domain name.
Result<net::SocketAddr> ParseAddress(std::string_view address);

}  // namespace harlix::transport::hysteria2
