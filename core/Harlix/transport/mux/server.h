// The server of multiplexed sessions: reads the session request of a
// connection that was dialled to the marker destination, then serves every
// stream on it: a stream request names a destination (a TCP stream or a
// datagram flow), which goes to the caller's handlers; the bandwidth
// exchange stream is answered here.
#pragma once

#include <functional>

#include "Harlix/common/net/packet/packet.h"
#include "Harlix/transport/mux/client.h"

namespace harlix::transport::mux {

struct ServerOptions {
  // Sessions must be padded.
  bool padding = false;
  BrutalSettings brutal;
};

struct ServerHandlers {
  // A stream to `destination`; returns when done with it. The stream is a
  // net::LateAnswerConn: the success answer goes out when the tunnel has
  // connected the destination (or before the handler's first write), and a
  // stream closed before that gets an error answer.
  std::function<Task<void>(net::NetConnPtr stream, net::SocketAddr destination)> stream;
  // A datagram flow; `destination` is the request's (each packet may name
  // its own).
  std::function<Task<void>(net::packet::EnhancePacketConnPtr flow, net::SocketAddr destination)> packet;
};

// Serves the session on `conn` (owned); returns when it ended.
Task<Error> ServeConn(net::NetConnPtr conn, const ServerOptions& options, ServerHandlers handlers);

}  // namespace harlix::transport::mux
