// The Hysteria2 messages: the TCP request that opens a stream and the
// server's answer on it, and the UDP message carried in one QUIC datagram
// (fragmented when too large). Lengths are QUIC variable-length integers;
// fixed-width integers are big-endian. The authentication is an HTTP/3
// request with the headers named below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/transport/hysteria/protocol.h"

namespace harlix::transport::hysteria2 {

inline constexpr std::uint64_t kFrameTCPRequest = 0x401;
inline constexpr int kStatusAuthOK = 233;
inline constexpr std::string_view kAuthHost = "hysteria";
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kHeaderAuth = "hysteria-auth";
inline constexpr std::string_view kHeaderCCRX = "hysteria-cc-rx";
inline constexpr std::string_view kHeaderUDP = "hysteria-udp";
inline constexpr std::string_view kHeaderPadding = "hysteria-padding";

// Bounds of what a reader accepts from a peer.
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

void AppendVarint(std::vector<std::byte>& out, std::uint64_t v);
// A varint from the front of `in`; advances it. Nothing when cut.
std::optional<std::uint64_t> TakeVarint(std::span<const std::byte>& in);
Task<Result<std::uint64_t>> ReadVarint(net::NetConn& r);

// Frame type, address "host:port", padding.
std::vector<std::byte> TCPRequestBytes(std::string_view address, size_t padding);
// The address of a request whose frame type was read already.
Task<Result<std::string>> ReadTCPRequest(net::NetConn& r);

// Status (0 ok, 1 error), message, padding.
std::vector<std::byte> TCPResponseBytes(bool ok, std::string_view message, size_t padding);
struct TCPResponse {
  bool ok = false;
  std::string message;
};
Task<Result<TCPResponse>> ReadTCPResponse(net::NetConn& r);

struct UDPMessage {
  std::uint32_t session_id = 0;
  std::uint16_t packet_id = 0;
  std::uint8_t frag_id = 0;
  std::uint8_t frag_count = 1;
  std::string address;  // "host:port"
  std::span<const std::byte> data;

  size_t HeaderSize() const;
  std::vector<std::byte> Pack() const;
};
// The data of the result views `datagram`.
Result<UDPMessage> UnpackUDP(std::span<const std::byte> datagram);
// `m` whole when it fits `max_size`, else fragments sharing its packet id;
// empty when not even the header fits.
std::vector<UDPMessage> FragUDP(const UDPMessage& m, size_t max_size);

// Reassembles one session's fragmented messages.
class Defragger {
 public:
  struct Complete {
    std::string address;
    std::vector<std::byte> data;
  };
  std::optional<Complete> Feed(const UDPMessage& m);

 private:
  hysteria::FragmentGroup group_;
};

// Random printable padding of a length drawn from [lo, hi).
std::string Padding(size_t lo, size_t hi);

}  // namespace harlix::transport::hysteria2
