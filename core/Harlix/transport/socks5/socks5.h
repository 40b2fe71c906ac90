// SOCKS version 5: the address in its wire form (type byte, address, port),
// the server side of the handshake with user name and password, and the
// UDP datagram header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/component/auth/auth.h"

namespace harlix::transport::socks5 {

inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomainName = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;
inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdBind = 2;
inline constexpr std::uint8_t kCmdUDPAssociate = 3;
// The longest address: type, length, 255 name bytes, port.
inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// A destination in wire form; empty means no address.
using Addr = std::vector<std::uint8_t>;

// A SOCKS reply code as an error: "SOCKS error: <code>".
Error SocksError(std::uint8_t code);
// The reply code of a SocksError, or nothing.
std::optional<std::uint8_t> SocksErrorCode(const Error& err);

// "host:port" (brackets around an IPv6 host) to an address; empty for no
// port, a port above 65535, an empty host or a name longer than 255 bytes.
Addr ParseAddr(std::string_view hostport);
// An IP address with port as type 1 (IPv4 and IPv4-mapped) or 4; other
// addresses through their text.
Addr ParseAddrToSocksAddr(const net::SocketAddr& addr);
// The address at the start of `b`, or empty when the bytes are too few or
// the type unknown.
std::span<const std::uint8_t> SplitAddr(std::span<const std::uint8_t> b);
// "host:port"; ":" for an unknown type.
std::string AddrString(std::span<const std::uint8_t> a);
// The UDP address of an IP form; nothing for a name.
std::optional<net::SocketAddr> UDPAddr(std::span<const std::uint8_t> a);

// Reads one address from `c`, exactly its bytes; an unknown type byte gives
// SocksError(8).
Task<Result<Addr>> ReadAddr(net::NetConn& c);

struct ServerRequest {
  Addr target;
  std::uint8_t command = 0;
  std::string user;
};

// Serves the handshake on `c` after its version byte was peeked (not
// consumed). With `auth` the client must give a user name and password;
// without, a client offering only that method is taken with any. CONNECT
// and UDP ASSOCIATE are answered with success and `c`'s local address;
// other commands fail with SocksError(7) and no reply. `before_reply` sees
// the request before its answer is written, so that what the answer allows
// (datagrams of an association) is in place when the client gets it.
Task<Result<ServerRequest>> ServerHandshake(net::NetConn& c, component::auth::AuthenticatorPtr auth,
                                            std::function<void(const ServerRequest&)> before_reply = {});

// A UDP datagram: 00 00, fragment 0, the address, the payload.
Result<std::vector<std::uint8_t>> EncodeUDPPacket(std::span<const std::uint8_t> addr,
                                                  std::span<const std::uint8_t> payload);
struct UDPPacketView {
  std::span<const std::uint8_t> addr;
  std::span<const std::uint8_t> payload;
};
// Views into `datagram`; fragments are refused, never reassembled.
Result<UDPPacketView> DecodeUDPPacket(std::span<const std::uint8_t> datagram);

}  // namespace harlix::transport::socks5
