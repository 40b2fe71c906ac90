// The datagrams of a UDP association on a session stream: each one a zero
// byte, its length (16 bits, big-endian), the datagram (a SOCKS5 UDP
// datagram: its address and payload) and a byte 0xFF.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Harlix/common/net/conn.h"

namespace harlix::transport::mieru {

// The framed form of `datagram`; longer than 65535 bytes is an error.
Result<std::vector<std::byte>> FrameDatagram(std::span<const std::uint8_t> datagram);
// Reads one framed datagram into `buf` (at most 65535 bytes) and returns
// its length; a wrong marker byte is an error.
Task<Result<size_t>> ReadDatagram(net::NetConn& c, std::span<std::byte> buf);

// The client's side of a UDP association: every datagram carries its own
// address in the framing above.
class PacketConn final : public net::NetPacketConn {
 public:
  explicit PacketConn(net::NetConnPtr stream) : stream_(std::move(stream)) {}
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override;
  Error Close() override { return stream_->Close(); }
  net::SocketAddr LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }

 private:
  net::NetConnPtr stream_;
  std::vector<std::byte> in_ = std::vector<std::byte>(0x10000);
};

}  // namespace harlix::transport::mieru
