// A read deadline that always works, for stream connections whose own read
// deadline is missing or unreliable (streams multiplexed over a protocol,
// tunnels over WebSocket or HTTP/2). While a deadline is set, a read runs in
// a background task and the caller waits for its result or the deadline,
// whichever comes first; a late result is held for the next read.
#pragma once

#include "Harlix/common/net/decorator.h"

namespace harlix::net::deadline {

// Wraps `c` in the read-deadline emulation.
NetConnPtr NewConn(NetConnPtr c);

// True when `c` is a connection made by NewConn.
bool IsConn(const NetConn& c);

// `c` itself when it, or the connection the read look-through reaches from
// it, is a pipe end or already has the emulation; otherwise NewConn(c).
NetConnPtr NewDeadlineConn(NetConnPtr c);

}  // namespace harlix::net::deadline
