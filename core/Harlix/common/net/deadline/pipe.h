// Two stream connections joined back to back in memory: what one end writes
// the other end reads. Writes are synchronous (a write returns once readers
// took all its bytes), nothing is buffered, and both ends have working read
// and write deadlines.
#pragma once

#include <utility>

#include "Harlix/common/net/conn.h"

namespace harlix::net::deadline {

// Makes a connected pair of pipe ends.
std::pair<NetConnPtr, NetConnPtr> Pipe();

// True when `c` is an end made by Pipe.
bool IsPipe(const NetConn& c);

}  // namespace harlix::net::deadline
