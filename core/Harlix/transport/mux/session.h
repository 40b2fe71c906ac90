// The three multiplexers behind one face: a client session that opens
// streams (smux, yamux, or HTTP/2 with one request per stream), and the
// server loop that hands every stream the peer opens to a handler.
#pragma once

#include <functional>
#include <memory>

#include "Harlix/common/net/conn.h"
#include "Harlix/transport/mux/protocol.h"

namespace harlix::transport::mux {

class ClientSession {
 public:
  virtual ~ClientSession() = default;
  virtual Task<Result<net::NetConnPtr>> OpenStream() = 0;
  virtual size_t NumStreams() = 0;
  // False once the session is closed or takes no more streams.
  virtual bool CanTakeNewRequest() = 0;
  virtual bool IsClosed() = 0;
  virtual void Close() = 0;
};
using ClientSessionPtr = std::shared_ptr<ClientSession>;

// A client session of `protocol` over `conn` (owned).
Task<Result<ClientSessionPtr>> NewClientSession(Protocol protocol, net::NetConnPtr conn);

// The most streams of one session served at once. A stream the peer opens
// beyond them is closed (reset) at once: each served stream holds a handler
// and buffers, and one connection must not make the server hold any number.
inline constexpr size_t kMaxSessionStreams = 1024;

// Runs `handler` in a task of its own for every stream the peer opens over
// `conn` (owned), at most kMaxSessionStreams at once; returns once the
// session ended and every handler returned.
using StreamHandler = std::function<Task<void>(net::NetConnPtr stream)>;
Task<Error> ServeSession(Protocol protocol, net::NetConnPtr conn, StreamHandler handler);

}  // namespace harlix::transport::mux
