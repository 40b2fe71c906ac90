// The VMess client codec: a user (id, security, alternate-id count) that
// opens VMess streams and UDP flows over any stream connection. alterId 0
// sends the AEAD request header, a positive count the legacy header
// authenticated with one of the derived alternate ids.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/transport/vmessclient/crypto.h"

namespace harlix::transport::vmessclient {

// The security byte of the request header.
enum class Security : std::uint8_t {
  kAes128Cfb = 1,
  kAes128Gcm = 3,
  kChacha20Poly1305 = 4,
  kNone = 5,
  // Sent as kNone without chunk framing: the body travels as it is.
  kZero = 6,
};

// Request commands.
inline constexpr std::uint8_t kCommandTCP = 1;
inline constexpr std::uint8_t kCommandUDP = 2;
inline constexpr std::uint8_t kCommandMux = 3;

struct ClientOptions {
  bool global_padding = false;
  bool authenticated_length = false;
  // The clock of request timestamps; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Options the header carries.
inline constexpr std::uint8_t kOptionChunkStream = 0x01;
inline constexpr std::uint8_t kOptionChunkMasking = 0x04;
inline constexpr std::uint8_t kOptionGlobalPadding = 0x08;
inline constexpr std::uint8_t kOptionAuthenticatedLength = 0x10;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `user_id` is a UUID or any text (mapped to its version-5 UUID);
  // `security` one of "auto" (AES-128-GCM), "none", "zero", "aes-128-cfb",
  // "aes-128-gcm", "chacha20-poly1305" (exact lower case), else
  // "vmess: unsupported security type: <security>". A negative or too
  // large alter_id is refused.
  static Result<std::shared_ptr<const Client>> New(std::string_view user_id, std::string_view security, int alter_id,
                                                   ClientOptions options = {});

  // A stream to `destination` whose request leaves with the first write.
  net::NetConnPtr DialEarlyConn(net::NetConnPtr c, const net::SocketAddr& destination) const;
  // The same with the request written now.
  Task<Result<net::NetConnPtr>> DialConn(net::NetConnPtr c, const net::SocketAddr& destination) const;
  // A UDP flow to `destination` (each datagram one chunk; reads report
  // `destination`, writes ignore the address given).
  net::NetPacketConnPtr DialEarlyPacketConn(net::NetConnPtr c, const net::SocketAddr& destination) const;
  Task<Result<net::NetPacketConnPtr>> DialPacketConn(net::NetConnPtr c, const net::SocketAddr& destination) const;
  // An XUDP flow (a multiplexed stream whose datagrams each carry their
  // address), first to `destination`, identified by `global_id`.
  net::NetPacketConnPtr DialEarlyXUDPPacketConn(net::NetConnPtr c, std::array<std::uint8_t, 8> global_id,
                                                const net::SocketAddr& destination) const;
  Task<Result<net::NetPacketConnPtr>> DialXUDPPacketConn(net::NetConnPtr c, std::array<std::uint8_t, 8> global_id,
                                                         const net::SocketAddr& destination) const;

  // What a connection needs of its user.
  const common::utils::UUID& Id() const { return id_; }
  const Bytes16& CmdKey() const { return cmd_key_; }
  Security security() const { return security_; }
  bool IsAEAD() const { return alter_ids_.empty(); }
  const std::vector<common::utils::UUID>& AlterIds() const { return alter_ids_; }
  const ClientOptions& Options() const { return options_; }
  std::chrono::system_clock::time_point Now() const;

 private:
  Client() = default;
  // A stream conn with `command`; its request is not sent yet.
  std::shared_ptr<class Conn> NewConn(net::NetConnPtr c, std::uint8_t command,
                                      const net::SocketAddr& destination) const;

  common::utils::UUID id_;
  Bytes16 cmd_key_{};
  Security security_ = Security::kAes128Gcm;
  std::vector<common::utils::UUID> alter_ids_;
  ClientOptions options_;
};
using ClientPtr = std::shared_ptr<const Client>;

// The header's key of a user id: MD5 of the id and a fixed text.
Bytes16 CmdKeyOf(const common::utils::UUID& id);
// `count` alternate ids derived one after the other from `primary`.
std::vector<common::utils::UUID> NewAlterIds(const common::utils::UUID& primary, int count);

// The packet-addr marker destination a packet-addr flow is opened to.
inline constexpr std::string_view kPacketAddrMarker = "sp.packet-addr.v2fly.arpa";
// A packet connection whose datagrams each carry their address (type 1
// IPv4 or 2 IPv6, the address, the port), over `pc`, which must ignore the
// address of its writes (a flow opened to the marker destination).
net::NetPacketConnPtr NewPacketAddrConn(net::NetPacketConnPtr pc);

// The XUDP global id of a source address text: its keyed hash in
// little-endian order (the key drawn once per process).
std::array<std::uint8_t, 8> GlobalID(std::string_view source);

// A packet connection over the multiplexed stream `c` (VMess command 3 or
// the VLESS multiplexed request) in the XUDP framing.
net::NetPacketConnPtr NewXUDPConn(net::NetConnPtr c, std::array<std::uint8_t, 8> global_id,
                                  net::SocketAddr destination);

// Address encodings: port (big-endian) then type (1 IPv4, 2 domain, 3 IPv6)
// and the address, as the request header and the multiplexed frames carry
// it. A domain longer than 255 bytes is refused.
Error AppendPortThenAddr(std::vector<std::uint8_t>& out, const net::SocketAddr& addr);

}  // namespace harlix::transport::vmessclient
