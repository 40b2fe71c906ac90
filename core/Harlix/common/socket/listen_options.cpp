#include "Harlix/common/socket/listen_options.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/io_core.h"

namespace harlix::common::socket {

Error CheckAddressFree(const netip::AddrPort& at, int type) {
  if (at.port() == 0) return {};
  const auto ep = ToEndpoint<asio::ip::tcp::endpoint>(at);
  const int fd = ::socket(ep.data()->sa_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  Error err;
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) err = Error::FromErrno(errno);
  ::close(fd);
  return err;
}

int WorkerOrCurrent(int worker) {
  if (worker >= 0) return worker;
  const int current = Runtime::CurrentWorker();
  return current >= 0 ? current : Runtime::Default().NextWorker();
}

}  // namespace harlix::common::socket
