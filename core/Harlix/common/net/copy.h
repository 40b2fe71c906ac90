// The copy routine under every relayed connection: moves bytes from one
// connection to another, looking beneath decorators that can be skipped and
// counting decorators, and using splice(2) between two kernel TCP sockets.
#pragma once

#include "Harlix/common/net/conn.h"

namespace harlix::net {

// Copies from `src` to `dst` until `src` ends its stream (nil) or a read or
// write fails (that error). Bytes a decorator of `src` already holds are
// forwarded first; decorators replaceable at that moment are looked beneath,
// and counting decorators beneath which bytes move have their counting
// functions called with every chunk. One Copy per direction at a time.
Task<Error> Copy(NetConn& dst, NetConn& src);

}  // namespace harlix::net
