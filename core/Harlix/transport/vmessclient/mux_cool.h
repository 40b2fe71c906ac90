// The server side of Mux.Cool, the multiplexing that VMess and VLESS
// clients use under their multiplexed command: many sessions in one stream,
// each a TCP stream or a UDP flow, opened, fed and ended by frames.
#pragma once

#include <functional>

#include "Harlix/common/net/conn.h"

namespace harlix::transport::vmessclient {

// What a session opened by the client is handed to; each runs in a task of
// its own and the session ends when it returns.
struct MuxCoolHandlers {
  std::function<Task<void>(net::NetConnPtr stream, net::SocketAddr destination)> stream;
  // Datagrams read carry the address their frame names (XUDP names one per
  // datagram), else the session's destination; answers go back framed with
  // their sender.
  std::function<Task<void>(net::NetPacketConnPtr flow, net::SocketAddr destination)> flow;
};

// Serves the sessions the client opens on `conn` until the stream ends or
// breaks (the error; the end of the stream is none). What a session reads
// ends when the client ends the session or the whole stream ends; it may
// still answer after the client's end (unless that end carried the error
// option), and closing it sends the client the session's end. Frames of a
// session that is gone are passed over.
Task<Error> ServeMuxCool(net::NetConnPtr conn, MuxCoolHandlers handlers);

}  // namespace harlix::transport::vmessclient
