// Builders of the record of an accepted stream connection or a received
// datagram: the destination (a SOCKS address or an HTTP target), the
// client's and the arrival addresses, then the caller's additions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/constant/adapters_packet.h"
#include "Harlix/constant/metadata.h"

namespace harlix::adapter::inbound {

// Writes the destination of a SOCKS address (type byte, address, port) into
// `m`; an unknown type, too few bytes or a name that is no host name
// (netip::IsValidHost) set no destination and port 0.
void ParseSocksAddr(std::span<const std::uint8_t> target, constant::Metadata& m);

// A stream connection accepted by a server.
constant::MetadataPtr NewSocket(std::span<const std::uint8_t> target, const net::NetConn& conn, constant::Type type,
                                const Additions& additions);
// A plain HTTP request the HTTP server forwards; the addresses are those of
// the client connection.
constant::MetadataPtr NewHTTP(std::span<const std::uint8_t> target, const net::NetConn& client,
                              const Additions& additions);
// A CONNECT request for `hostport` (the request target; a missing port is
// 80, trailing dots of the host are dropped); null when the host is no host
// name (netip::IsValidHost).
constant::MetadataPtr NewHTTPS(std::string_view hostport, const net::NetConn& conn, const Additions& additions);
// One datagram; the source is its LocalAddr, the arrival address its
// InAddr when it offers one.
constant::MetadataPtr NewPacket(std::span<const std::uint8_t> target, const constant::UDPPacket& packet,
                                constant::Type type, const Additions& additions);

}  // namespace harlix::adapter::inbound
