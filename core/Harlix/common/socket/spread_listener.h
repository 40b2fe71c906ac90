// A listening TCP address served by every worker, so that connections are
// spread over the workers and each connection's tasks stay on the worker
// that accepted it.
#pragma once

#include <functional>
#include <memory>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/common/socket/listen_options.h"

namespace harlix::common::socket {

class TcpConn;

class SpreadListener {
 public:
  enum class Mode {
    // One listening socket per worker on the same address (SO_REUSEPORT);
    // each worker accepts and serves its own connections, no hand-over.
    kPerWorker,
    // One listening socket; its accept loop hands each connection to the
    // next worker in turn (one post per connection).
    kHandOver,
  };
  // Serves one accepted connection, on the worker that owns it.
  using Serve = std::function<Task<void>(std::shared_ptr<TcpConn>)>;

  struct Impl;

  // Binds `at` (port 0: any free port; a port some other socket holds is
  // refused as the address in use) and starts accepting. Each connection is
  // served by a task of its own started with `serve`. `options` gives the
  // multipath switch and the control run on every socket before its bind;
  // the port sharing and the workers follow `mode`.
  static Result<std::unique_ptr<SpreadListener>> Listen(netip::AddrPort at, Serve serve, Mode mode = Mode::kPerWorker,
                                                        ListenOptions options = {});
  explicit SpreadListener(std::shared_ptr<Impl> impl);
  // Closes (does not wait for the accept loops).
  ~SpreadListener();

  net::SocketAddr Addr() const;
  // Closes the listening sockets and ends the accept loops; connections
  // already accepted go on.
  Error Close();
  // Closes as Close does and closes every accepted connection too, which
  // ends the tasks serving them (the engine's shutdown).
  Error Drain();
  // Waits until every accept loop has ended and every listening socket has
  // been closed on its worker (after Close); after Drain, also until every
  // task serving an accepted connection has ended.
  Task<void> Wait();
  // The tasks serving accepted connections that have not ended yet.
  int Serving() const;
  // The same for a thread outside the workers.
  void WaitBlocking();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace harlix::common::socket
