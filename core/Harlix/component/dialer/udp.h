// UDP sockets of the dialer: a connected one seen as a stream connection (each
// write sends one datagram to the peer, each read returns one datagram's
// payload) and listening ones opened with a control step.
#pragma once

#include "Harlix/common/net/conn.h"
#include "Harlix/component/dialer/platform.h"

namespace harlix::component::dialer {

// Opens a UDP socket (bound to `local` or any port), applies the settings of
// `d` and connects it to `to`.
Result<net::NetConnPtr> DialUDP(const PlatformDialer& d, const std::string& network, const std::string& address,
                                const netip::AddrPort& to);

}  // namespace harlix::component::dialer
