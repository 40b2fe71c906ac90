// The LAN admission lists and the skip-auth list (the engine's settings
// snapshot holds them) as the local proxy servers consult them for every
// accepted connection.
#pragma once

#include "Harlix/common/net/conn.h"
#include "Harlix/common/netip/addr.h"

namespace harlix::adapter::inbound {

// True when the client's IP lies in the skip-auth list.
bool SkipAuthRemoteAddr(const net::SocketAddr& addr);
// True when the LAN lists ADMIT the client: its IP lies in an allowed prefix
// and in no disallowed one. An address without an IP is not admitted.
bool IsRemoteAddrDisAllowed(const net::SocketAddr& addr);

}  // namespace harlix::adapter::inbound
