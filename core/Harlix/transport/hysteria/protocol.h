// The messages of the Hysteria protocol (version byte 3) as its client
// speaks them: the hello exchange on the control stream, the request and
// response at the start of every data stream, and the UDP message carried in
// one QUIC datagram, with its fragmentation and reassembly. Integers are
// big-endian.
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

namespace harlix::transport::hysteria {

inline constexpr std::uint8_t kProtocolVersion = 3;
inline constexpr std::uint8_t kRequestTCP = 0;
inline constexpr std::uint8_t kRequestUDP = 1;

struct ServerHello {
  bool ok = false;
  std::uint64_t send_bps = 0;  // the server's sending rate towards the client
  std::uint64_t recv_bps = 0;  // the rate the server receives at: the client sends at it
  std::string message;
};

struct ServerResponse {
  bool ok = false;
  std::uint32_t udp_session_id = 0;
  std::string message;
};

// The message bytes, as written in one write.
std::vector<std::byte> ClientHelloBytes(std::uint64_t send_bps, std::uint64_t recv_bps,
                                        std::span<const std::byte> auth);
std::vector<std::byte> ClientRequestBytes(bool udp, std::string_view host, std::uint16_t port);

Task<Error> WriteClientHello(net::NetConn& w, std::uint64_t send_bps, std::uint64_t recv_bps,
                             std::span<const std::byte> auth);
Task<Error> WriteClientRequest(net::NetConn& w, bool udp, std::string_view host, std::uint16_t port);
// Read exactly the fixed header, then the message when its length is not 0.
Task<Result<ServerHello>> ReadServerHello(net::NetConn& r);
Task<Result<ServerResponse>> ReadServerResponse(net::NetConn& r);

// One UDP message; `data` of an unpacked message views the datagram.
struct UdpMessage {
  std::uint32_t session_id = 0;
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t msg_id = 0;
  std::uint8_t frag_id = 0;
  std::uint8_t frag_count = 1;
  std::span<const std::byte> data;

  size_t HeaderSize() const { return 14 + host.size(); }
  size_t Size() const { return HeaderSize() + data.size(); }
  std::vector<std::byte> Pack() const;
};

// Fails with "invalid data length" when the data length field does not
// match the bytes left, and with the read error on a truncated header.
Result<UdpMessage> Unpack(std::span<const std::byte> datagram);

// The (offset, length) slices of `data_size` bytes carried by fragments of
// at most `max_size` bytes, each behind a `header_size`-byte header: every
// slice but the last as long as fits. Empty when the header leaves no room
// or more than 255 fragments would be needed.
std::vector<std::pair<size_t, size_t>> FragmentSlices(size_t header_size, size_t data_size, size_t max_size);

// The messages that carry `m` in datagrams of at most `max_size` bytes:
// `m` itself when it fits. Empty when the header alone leaves no room.
std::vector<UdpMessage> FragUDPMessage(const UdpMessage& m, size_t max_size);

// A reassembled message larger than any UDP payload is refused.
inline constexpr size_t kMaxReassembled = 65535;

// The fragment slots of the message being reassembled (both protocol
// versions use it). A fragment of another message id starts a new group and
// discards an incomplete one; a group holds at most 255 slots and
// kMaxReassembled bytes. The completed group stays, so late duplicates are
// dropped.
class FragmentGroup {
 public:
  // The joined data once the fragment completes its group.
  std::optional<std::vector<std::byte>> Add(std::uint16_t msg_id, std::uint8_t frag_id, std::uint8_t frag_count,
                                            std::span<const std::byte> data);

 private:
  std::uint16_t msg_id_ = 0;
  std::vector<std::vector<std::byte>> frags_;
  std::vector<bool> filled_;
  size_t count_ = 0;
  size_t bytes_ = 0;
};

// Reassembles the fragmented messages of one association (one state per
// association, so that two associations never discard each other's groups).
class Defragger {
 public:
  // A complete message with its data (fragments joined in fragment order),
  // or nothing while the group is incomplete or the fragment was dropped.
  struct Complete {
    std::uint32_t session_id = 0;
    std::string host;
    std::uint16_t port = 0;
    std::uint16_t msg_id = 0;
    std::vector<std::byte> data;
  };
  std::optional<Complete> Feed(const UdpMessage& m);

 private:
  FragmentGroup group_;
};

}  // namespace harlix::transport::hysteria
