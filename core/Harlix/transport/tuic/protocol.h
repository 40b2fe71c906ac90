// The TUIC wire format of versions 4 and 5: the two-byte command header, the
// commands (Authenticate, Connect, Packet, Dissociate, Heartbeat and the
// version-4 Response), the address field, and the authentication tokens.
// Encoders append to a byte vector; readers take a byte span (a datagram or
// a whole unidirectional stream) and fail with the end-of-data error when it
// is short. Connect and Response, which lead a bidirectional stream, are
// also read straight from the stream, without taking a byte more.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/constant/metadata.h"

namespace harlix::transport::tuic {

inline constexpr std::uint8_t kVer4 = 4;
inline constexpr std::uint8_t kVer5 = 5;

enum CommandType : std::uint8_t {
  kAuthenticate = 0,
  kConnect = 1,
  kPacket = 2,
  kDissociate = 3,
  kHeartbeat = 4,
  kResponse = 255,  // version 4 only
};
// "Authenticate" ... "Heartbeat", "Response" for 255 in version 4, else
// "UnknowCommand: 0x9".
std::string CommandTypeString(std::uint8_t type, std::uint8_t ver);

enum AddressType : std::uint8_t { kAddrDomain = 0, kAddrIPv4 = 1, kAddrIPv6 = 2, kAddrNone = 255 };

// The reserve for a Packet header when a datagram limit is derived (the same
// 27 bytes in both versions), and the largest payload a version-5 client
// sends before fragmenting.
inline constexpr size_t kPacketHeaderReserve = 27;
inline constexpr size_t kMaxFragmentPayloadV5 = 1170;

// The address field. `addr` of a domain holds its length byte first.
struct Address {
  std::uint8_t type = kAddrNone;
  std::vector<std::uint8_t> addr;
  std::uint16_t port = 0;

  // "host:port", "[v6]:port", or "invalid AddrPort".
  std::string String() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// From a connection record: its host text as a domain, else its IP.
Result<Address> NewAddress(const constant::Metadata& m);
// An IP and port (a mapped IPv4 address becomes IPv4).
Address NewAddressAddrPort(const netip::AddrPort& ap);
// A socket address: its IP when it has one, else its host name.
Result<Address> NewAddressNetAddr(const net::SocketAddr& a);
// The SOCKS form (1 IPv4, 3 domain, 4 IPv6) the inbound bridge reads.
std::vector<std::uint8_t> SocksAddr(const Address& a);
// A reply's source: the IP of an IPv4 or IPv6 address, the name of a domain.
net::SocketAddr SourceAddr(const Address& a);

struct CommandHead {
  std::uint8_t ver = 0;
  std::uint8_t type = 0;
};

struct Authenticate {
  std::array<std::uint8_t, 16> uuid{};  // version 5 only
  std::array<std::uint8_t, 32> token{};
};

// One UDP datagram or fragment. Version 4 has a 32-bit association id and
// no fragment fields.
struct Packet {
  std::uint32_t assoc_id = 0;
  std::uint16_t pkt_id = 0;
  std::uint8_t frag_total = 1;
  std::uint8_t frag_id = 0;
  Address addr;
  std::vector<std::byte> data;
};

// Reads from a span, front to back.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::byte> b) : b_(b) {}
  Result<std::span<const std::byte>> Take(size_t n);
  Result<std::uint8_t> U8();
  Result<std::uint16_t> U16();
  Result<std::uint32_t> U32();
  size_t Remaining() const { return b_.size() - pos_; }

 private:
  std::span<const std::byte> b_;
  size_t pos_ = 0;
};

Result<CommandHead> ReadCommandHead(ByteReader& r);
Result<Address> ReadAddress(ByteReader& r, std::uint8_t ver);
// Each tests the header's type (never its version), then reads the body.
Result<Authenticate> ReadAuthenticateWithHead(CommandHead h, ByteReader& r);
Result<Address> ReadConnectWithHead(CommandHead h, ByteReader& r);
Result<Packet> ReadPacketWithHead(CommandHead h, ByteReader& r);
Result<Packet> ReadPacket(ByteReader& r, std::uint8_t ver);
Result<std::uint32_t> ReadDissociateWithHead(CommandHead h, ByteReader& r);
// True for the success byte 0x00... any value but 0xFF.
Result<bool> ReadResponseWithHead(CommandHead h, ByteReader& r);

// The body of a Connect whose header was read, taken from a stream byte by
// field so that the relayed bytes behind it stay unread.
Task<Result<Address>> ReadConnectBody(net::NetConn& c, std::uint8_t ver);
// A version-4 Response (header and reply byte) from a stream.
Task<Result<bool>> ReadResponse(net::NetConn& c);

void WriteAddress(std::vector<std::byte>& out, const Address& a, std::uint8_t ver);
void WriteAuthenticate(std::vector<std::byte>& out, const Authenticate& a, std::uint8_t ver);
void WriteConnect(std::vector<std::byte>& out, const Address& a, std::uint8_t ver);
void WritePacket(std::vector<std::byte>& out, const Packet& p, std::uint8_t ver);
void WriteDissociate(std::vector<std::byte>& out, std::uint32_t assoc_id, std::uint8_t ver);
void WriteHeartbeat(std::vector<std::byte>& out, std::uint8_t ver);
void WriteResponse(std::vector<std::byte>& out, bool ok);

// The version-4 token: the BLAKE3 hash of the text.
std::array<std::uint8_t, 32> GenTKN(std::string_view text);

// "error command type: %s".
Error ErrCommandType(std::uint8_t type, std::uint8_t ver);

}  // namespace harlix::transport::tuic
