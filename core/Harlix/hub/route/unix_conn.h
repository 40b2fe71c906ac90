// A listening unix-domain stream socket and its accepted connections as
// engine connections (read and write deadlines, Close from anywhere).
#pragma once

#include <memory>
#include <string>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/task.h"

namespace harlix::hub::route {

class UnixListener {
 public:
  struct Impl;
  // Binds and listens at `path` on the calling worker; the file must not
  // exist. The socket file gets `mode`.
  static Result<std::unique_ptr<UnixListener>> Listen(const std::string& path, unsigned mode);
  explicit UnixListener(std::shared_ptr<Impl> impl);
  ~UnixListener();
  // The next connection; errors::Closed() once closed.
  Task<Result<net::NetConnPtr>> Accept();
  Error Close();
  // The worker the listener belongs to.
  int Worker() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Whether a unix socket file at `path` has no server behind it (connecting
// is refused).
bool IsStaleSocket(const std::string& path);

}  // namespace harlix::hub::route
