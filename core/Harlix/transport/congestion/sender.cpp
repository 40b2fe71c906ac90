/*
 * Formats the old and new sizes, in that order, into the error for a lowered datagram size.
 */
#include "Harlix/transport/congestion/sender.h"

#include "Harlix/common/errors/format.h"

namespace harlix::transport::congestion {

Error DecreasedDatagramSizeError(ByteCount old_size, ByteCount new_size) {
  return Errorf("congestion BUG: decreased max datagram size from %d to %d", old_size, new_size);
}

}  // namespace harlix::transport::congestion
