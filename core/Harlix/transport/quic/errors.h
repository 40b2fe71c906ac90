// The failures a QUIC connection reports beyond the engine's shared errors:
// the stream limit, an oversized datagram, the peer's or our own close, and
// the network errors (idle and handshake time-outs, stateless resets).
#pragma once

#include <cstdint>
#include <string>

#include "Harlix/common/errors/error.h"

namespace harlix::transport::quic {

// OpenStream when the peer allows no further stream now ("too many open
// streams"); OpenStreamSync waits instead.
const Error& ErrStreamLimit();
// No traffic within the idle time-out (a time-out kind).
const Error& ErrIdleTimeout();
// The handshake did not complete within the handshake time-out.
const Error& ErrHandshakeTimeout();
// The peer answered with a stateless reset (a reset kind).
const Error& ErrStatelessReset();
// SendDatagram on a connection where the peer takes no datagrams.
const Error& ErrDatagramsDisabled();

// Detail of the error SendDatagram gives for a datagram over the limit.
struct DatagramTooLarge {
  size_t max_size = 0;  // the largest payload a datagram carries now
};
Error DatagramTooLargeError(size_t max_size);

// Detail of a connection closed with an application or transport error code.
struct CloseInfo {
  std::uint64_t code = 0;
  std::string reason;
  bool remote = false;       // the peer closed
  bool application = false;  // an application error code (else a transport one)
};
Error CloseError(CloseInfo info);

}  // namespace harlix::transport::quic
