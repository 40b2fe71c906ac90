// The datagrams the acceptor hands to the tunnel: a pooled copy of the
// payload and the client's address, answered through the listening socket.
#pragma once

#include <memory>
#include <mutex>

#include "Harlix/common/pool/bytes.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/constant/adapters_packet.h"

namespace harlix::tunnel::tunneltest {

// The listening UDP socket as the packets share it: writes go one at a time
// (a socket takes one pending write), and the last asked-for reply source
// is kept.
class UdpReplies {
 public:
  explicit UdpReplies(std::shared_ptr<common::socket::UdpConn> conn) : conn_(std::move(conn)) {}

  // Sends `b` to `client`; `source` is only recorded.
  Task<Result<size_t>> Reply(std::span<const std::byte> b, net::SocketAddr client, net::SocketAddr source);
  net::SocketAddr LastSource() const;
  // Fails waiting and later replies.
  void Close() { turn_.Close(); }

 private:
  std::shared_ptr<common::socket::UdpConn> conn_;
  Chan<bool> turn_{1};  // holds a value while a write is under way
  mutable std::mutex mu_;
  net::SocketAddr last_source_;
};

class Packet final : public constant::UDPPacket {
 public:
  Packet(std::shared_ptr<UdpReplies> replies, common::pool::Bytes payload, net::SocketAddr client);
  ~Packet() override;

  // Empty once dropped.
  std::span<const std::byte> Data() const override;
  // Gives the payload back to the pool; later calls do nothing.
  void Drop() override;
  net::SocketAddr LocalAddr() const override { return client_; }
  // Works after Drop too: a flow keeps its first datagram to answer through.
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const net::SocketAddr& addr) override;

 private:
  const std::shared_ptr<UdpReplies> replies_;
  const net::SocketAddr client_;
  mutable std::mutex mu_;
  common::pool::Bytes payload_;
  bool dropped_ = false;
};

}  // namespace harlix::tunnel::tunneltest
