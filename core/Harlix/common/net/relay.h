// The bidirectional relay that ends every proxied TCP connection.
#pragma once

#include "Harlix/common/net/conn.h"

namespace harlix::net {

// Copies right -> left in the calling task and left -> right in a second
// task beside it on the same worker until both directions end, then closes
// left and right. A direction that ends cleanly half-closes its destination
// (or closes it when nothing beneath can half-close), so the other direction
// keeps flowing; a direction that fails closes its destination, which ends
// the other direction too. Copy errors are not reported.
Task<void> Relay(NetConnPtr left, NetConnPtr right);

}  // namespace harlix::net
