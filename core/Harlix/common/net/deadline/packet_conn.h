// The read-deadline emulation for packet connections that are not system
// sockets (packet flows over a proxy protocol). All read styles of one
// wrapper share one result slot and one deadline; a datagram that arrives
// after its reader gave up is kept whole for the next reader of its style.
#pragma once

#include "Harlix/common/net/packet/packet.h"

namespace harlix::net::deadline {

// Wraps `pc`: the result has WaitReadFrom (an EnhancePacketConn) when `pc`
// has it, else only the plain packet operations.
NetPacketConnPtr NewNetPacketConn(NetPacketConnPtr pc);

// Wraps an enhanced packet connection; the result keeps WaitReadFrom.
packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr pc);

}  // namespace harlix::net::deadline
