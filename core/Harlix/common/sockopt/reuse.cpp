/*
 * Turns on address and port sharing for a socket that is already open. A packet connection is
 * first reduced to its descriptor, and both public routes end in ReuseControl.
 */
#include "Harlix/common/sockopt/reuse.h"

#include <sys/socket.h>

#include <cerrno>

#include "Harlix/common/socket/udp.h"

namespace harlix::common::sockopt {
namespace {
int SystemSetOpt(int fd, int level, int name, const void* value, unsigned len) {
  return ::setsockopt(fd, level, name, value, static_cast<socklen_t>(len));
}
}  // namespace

Error ReuseControl(int fd, SetOptFunc setopt) {
  if (setopt == nullptr) setopt = SystemSetOpt;
  const int one = 1;
  Error addr_err, port_err;
  // errno is read straight after each call, because the second call may overwrite it.
  if (setopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) addr_err = Error::FromErrno(errno);
  if (setopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) port_err = Error::FromErrno(errno);
  return addr_err ? addr_err : port_err;
}

Error RawConnReuseaddr(int fd) {
  // A negative descriptor is reported as closed without a system call.
  if (fd < 0) return errors::Closed();
  return ReuseControl(fd);
}

Error UDPReuseaddr(net::NetPacketConn& pc) {
  auto* udp = dynamic_cast<socket::UdpConn*>(&pc);
  if (udp == nullptr) return Error();
  return RawConnReuseaddr(udp->NativeHandle());
}

}  // namespace harlix::common::sockopt
