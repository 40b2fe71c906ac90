// The Trojan wire codec: the 56-character key of a password, the request
// header that opens a stream, the UDP frames carried inside one, and the
// packet connection over such a stream.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "Harlix/common/net/packet/packet.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::transport::trojan {

inline constexpr std::uint8_t kCommandTCP = 1;
inline constexpr std::uint8_t kCommandUDP = 3;
inline constexpr size_t kMaxPacketPayload = 8192;
// The longest address a frame may start with.
inline constexpr size_t kMaxAddrLen = socks5::kMaxAddrLen;

using Key = std::array<char, 56>;

// The lower-case hexadecimal SHA-224 of the password.
Key NewKey(std::string_view password);

// The key, CR LF, the command, the address, CR LF: one write.
Task<Error> WriteHeader(net::NetConn& w, const Key& key, std::uint8_t command, std::span<const std::uint8_t> addr);

// `payload` as frames of at most 8192 bytes to `addr`; the payload bytes
// written, with the error of a failed frame.
Task<Result<size_t>> WritePacket(net::NetConn& w, std::span<const std::uint8_t> addr,
                                 std::span<const std::byte> payload);

struct ReadPacketResult {
  net::SocketAddr addr;
  size_t n = 0;       // payload bytes delivered into the buffer
  size_t remain = 0;  // payload bytes of the frame still unread
};
// One frame head and as much payload as fits `buf` (at least 259 bytes).
Task<Result<ReadPacketResult>> ReadPacket(net::NetConn& r, std::span<std::byte> buf);

class PacketConn final : public net::packet::EnhancePacketConn {
 public:
  explicit PacketConn(net::NetConnPtr conn) : conn_(std::move(conn)) {}
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override;
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<net::packet::WaitReadResult> WaitReadFrom() override;
  Error Close() override { return conn_->Close(); }
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  net::NetConnPtr conn_;
  AsyncMutex mux_;  // the reading side
  size_t remain_ = 0;
  net::SocketAddr r_addr_;
};

}  // namespace harlix::transport::trojan
