// The listener contract: a source of accepted stream connections.
#pragma once

#include <memory>

#include "Harlix/common/net/conn.h"

namespace harlix::net {

class Listener {
 public:
  virtual ~Listener() = default;
  // The next accepted connection. Waits until one arrives; fails with
  // errors::Closed() once the listener is closed (also for a waiting call).
  // One Accept at a time.
  virtual Task<Result<NetConnPtr>> Accept() = 0;
  // Stops listening and wakes a waiting Accept. Callable from anywhere.
  virtual Error Close() = 0;
  // The address it listens on.
  virtual SocketAddr Addr() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace harlix::net
