/*
 * Moves bytes between a pooled buffer and a connection, extending the buffer only by what a read
 * brought.
 */
#include "Harlix/common/net/buffer_io.h"

namespace harlix::net {

Task<Error> ReadBuffer(NetConn& c, common::pool::Buffer& buf) {
  auto n = co_await c.Read(buf.FreeBytes());
  if (!n) co_return n.error();
  buf.Extend(*n);
  co_return Error();
}

Task<Error> WriteBuffer(NetConn& c, const common::pool::Buffer& buf) { return WriteAll(c, buf.Bytes()); }

}  // namespace harlix::net
