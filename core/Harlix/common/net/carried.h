// A capability of connections that carry their bytes, transformed, over one
// other stream (TLS records, a protocol's framing and cipher): code that sets
// an option of the kernel socket at the bottom, such as TCP_NODELAY for a
// multiplexed session, finds it through them. Unlike a ConnDecorator, the
// carrier may never be read or written in the connection's place.
#pragma once

#include "Harlix/common/net/conn.h"
#include "Harlix/common/net/kernel_stream.h"

namespace harlix::net {

class Carried {
 public:
  // The stream this connection's bytes travel on; never null.
  virtual const NetConnPtr& Carrier() const = 0;

 protected:
  ~Carried() = default;
};

// The kernel socket at the bottom of `c`, found through decorators and
// carried layers; null when there is none (a stream of a session, a pipe).
KernelStream* KernelStreamBeneath(NetConn& c);

// Turns Nagle's algorithm off on the kernel socket beneath `c`, so a small
// write (a session's frame header, a window update) leaves at once instead of
// waiting for the peer's delayed acknowledgement; false when `c` has no
// kernel socket beneath or the option failed.
bool SetNoDelay(NetConn& c);

}  // namespace harlix::net
