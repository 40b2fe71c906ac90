// Two stream connections joined back to back in memory: what one end writes
// the other end reads. Writes are synchronous (a write returns once readers
// took all its bytes), nothing is buffered, and both ends have working read
// and write deadlines.
#pragma once

#include <utility>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/pool/buffer.h"

namespace harlix::net::deadline {

// Room a reader wants around the bytes of a buffer it is handed.
struct ReadWaitOptions {
  size_t front_headroom = 0;
  size_t rear_headroom = 0;
  int mtu = 0;  // 0 or less: 32,768 bytes
};

// One end of a pipe. Besides the stream operations it can hand out a fresh
// pooled buffer per read instead of copying into the caller's.
class PipeConn : public NetConn {
 public:
  // Stores the options for WaitReadBuffer; false: the caller need not copy.
  virtual bool InitializeReadWaiter(ReadWaitOptions options) = 0;
  // Waits like Read and returns a new buffer of front + rear headroom + MTU
  // bytes (32,768 in all for no MTU) whose data starts after the front
  // headroom and holds what fitted of the offer; the writer offers the rest
  // again. Options that leave no room fail and leave the offer to another
  // reader. The caller owns the buffer.
  virtual Task<Result<common::pool::Buffer>> WaitReadBuffer() = 0;
};
using PipeConnPtr = std::shared_ptr<PipeConn>;

// Makes a connected pair of pipe ends.
std::pair<PipeConnPtr, PipeConnPtr> Pipe();

// True when `c` is an end made by Pipe.
bool IsPipe(const NetConn& c);

}  // namespace harlix::net::deadline
