// Address reuse on UDP sockets (SO_REUSEADDR and SO_REUSEPORT), for listeners
// and dialers that share a local address.
#pragma once

#include "Harlix/common/net/conn.h"

namespace harlix::common::sockopt {

// Sets both options on `pc` when it is a system socket; nil and nothing set
// for any other packet connection.
Error UDPReuseaddr(net::NetPacketConn& pc);

// Sets both options on the descriptor `fd`.
Error RawConnReuseaddr(int fd);

// Sets SO_REUSEADDR, then SO_REUSEPORT, always both; the SO_REUSEADDR error
// when that failed, else the SO_REUSEPORT error, else nil. `setopt` is the
// setsockopt call (replaceable in tests).
using SetOptFunc = int (*)(int fd, int level, int name, const void* value, unsigned len);
Error ReuseControl(int fd, SetOptFunc setopt = nullptr);

}  // namespace harlix::common::sockopt
