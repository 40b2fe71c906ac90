// Reading into and writing from pooled buffers on any stream connection (the
// extended form every decorator keeps of its inner connection).
#pragma once

#include "Harlix/common/net/conn.h"
#include "Harlix/common/pool/buffer.h"

namespace harlix::net {

// Appends what one read of `c` brings to the free room of `buf`.
Task<Error> ReadBuffer(NetConn& c, common::pool::Buffer& buf);

// Writes every readable byte of `buf`.
Task<Error> WriteBuffer(NetConn& c, const common::pool::Buffer& buf);

}  // namespace harlix::net
