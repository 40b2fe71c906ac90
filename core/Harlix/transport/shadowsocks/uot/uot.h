// UDP over a stream (versions 1 and 2 of the published UDP-over-TCP
// protocol): datagrams framed as [address][u16 length][payload] on one
// stream, asked for by dialing a reserved marker domain. Version 2 starts
// with a request (connected flag and destination); a connected flow leaves
// the address out of every datagram.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/common/runtime/sync.h"

namespace harlix::transport::shadowsocks::uot {

inline constexpr std::string_view kMagicAddress = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMagicAddressV2 = "sp.v2.udp-over-tcp.arpa";

struct Request {
  bool is_connect = false;
  net::SocketAddr destination;
};

// The protocol's address form: family 0 IPv4, 1 IPv6, 2 name; then the port.
std::vector<std::uint8_t> EncodeAddr(const net::SocketAddr& addr);
// The address at the start of `b` and its length, or nothing.
std::optional<std::pair<net::SocketAddr, size_t>> DecodeAddr(std::span<const std::uint8_t> b);

// Reads a version-2 request; "read UoT request" wrapping the cause.
Task<Result<Request>> ReadRequest(net::NetConn& c);

// A datagram flow over `stream`. On the client side a version-2 request
// goes out in front of the first datagram. Writes from several tasks are
// serialised.
class Conn final : public net::packet::EnhancePacketConn {
 public:
  // `request` is set for version 2 (client: to send; server: as read).
  Conn(net::NetConnPtr stream, std::optional<Request> request, bool client);
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override;
  Task<net::packet::WaitReadResult> WaitReadFrom() override;
  Error Close() override { return stream_->Close(); }
  net::SocketAddr LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }

 private:
  bool Connected() const { return request_ && request_->is_connect; }

  net::NetConnPtr stream_;
  std::optional<Request> request_;
  bool client_;
  bool request_sent_ = false;
  AsyncMutex write_mu_;
};

}  // namespace harlix::transport::shadowsocks::uot
