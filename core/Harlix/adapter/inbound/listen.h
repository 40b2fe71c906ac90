// How the inbound servers open their sockets: the address check that
// refuses host names (only "localhost" is taken, as the loopback) and the
// listen operations over it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/socket/spread_listener.h"
#include "Harlix/common/socket/udp.h"

namespace harlix::adapter::inbound {

// How long an accepted client has for its handshake (TLS, the proxy
// protocol's greeting and request, an HTTP request head, the Shadowsocks
// target) and an idle keep-alive HTTP client for its next request; the
// connection is closed then. The DNS server gives a stalled client as long.
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(10);

// Sets the deadline of `conn`'s handshake, from now.
template <class Conn>
void SetHandshakeDeadline(Conn& conn) {
  conn.SetDeadline(RuntimeNow() + kHandshakeTimeout);
}

// The address to bind for `address` ("host:port") on `network`: "localhost"
// becomes the loopback of the network's family, an empty host every
// interface (IPv6 and IPv4), any other host must be an IP literal, else
// "invalid network address: %s".
Result<netip::AddrPort> PreResolve(std::string_view network, std::string_view address);

// The listen switches of the engine's current settings (keys `inbound-tfo`,
// `inbound-mptcp`): they apply to stream listeners opened afterwards; open
// ones keep theirs.
bool Tfo();
bool MPTCP();

// A TCP address served by every worker (see SpreadListener), with TCP Fast
// Open and multipath TCP as the switches say; accepted connections get the
// keep-alive settings current at their accept.
Result<std::unique_ptr<common::socket::SpreadListener>> ListenContext(std::string_view network,
                                                                      std::string_view address,
                                                                      common::socket::SpreadListener::Serve serve);
Result<std::shared_ptr<common::socket::UdpConn>> ListenPacketContext(std::string_view network,
                                                                     std::string_view address);

}  // namespace harlix::adapter::inbound
