// The LAN admission lists and the skip-auth list the local proxy servers
// consult for every accepted connection. Each list is replaced whole;
// readers see the old list or the new one.
#pragma once

#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/netip/addr.h"

namespace harlix::adapter::inbound {

void SetSkipAuthPrefixes(std::vector<netip::Prefix> prefixes);
void SetAllowedIPs(std::vector<netip::Prefix> prefixes);
void SetDisAllowedIPs(std::vector<netip::Prefix> prefixes);

// True when the client's IP lies in the skip-auth list.
bool SkipAuthRemoteAddr(const net::SocketAddr& addr);
// True when the LAN lists ADMIT the client: its IP lies in an allowed prefix
// and in no disallowed one. An address without an IP is not admitted.
bool IsRemoteAddrDisAllowed(const net::SocketAddr& addr);

}  // namespace harlix::adapter::inbound
