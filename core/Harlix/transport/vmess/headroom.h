// Framing transports take pooled buffers that keep room in front of the
// payload for their frame header, so header and payload leave in one write.
#pragma once

#include <cstddef>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/pool/buffer.h"

namespace harlix::transport::vmess {

class ExtendedWriter {
 public:
  virtual ~ExtendedWriter() = default;
  // The room WriteBuffer needs before the payload (its largest header).
  virtual size_t FrontHeadroom() const = 0;
  // Frames and sends the readable bytes of `buf`; the header goes into the
  // buffer's headroom when that is large enough (else it is copied once).
  virtual Task<Error> WriteBuffer(common::pool::Buffer buf) = 0;
};

// The framing writer reached from `c` through decorators that pass writes
// straight through (the deadline emulation, for one); null when none.
ExtendedWriter* FindExtendedWriter(net::NetConn& c);

}  // namespace harlix::transport::vmess
