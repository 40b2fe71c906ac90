/*
 * Builds the options a listener applies to its socket before bind, and probes whether an address
 * can be bound. The setters go through one setsockopt wrapper that turns errno into an Error, so
 * each has the shape of a ListenControl and can be passed alone or chained by Controls. The
 * address probe runs such a control on a throwaway socket, which it closes before returning.
 */
#include "Harlix/common/socket/listen_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/io_core.h"

namespace harlix::common::socket {
namespace {

// Pending fast-open requests a listener keeps (the kernel's own default).
constexpr int kFastOpenQueue = 256;

// A failed query gives AF_UNSPEC, which sends SetPerFamily down its IPv4 path.
int FamilyOf(int fd) {
  int domain = AF_UNSPEC;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return AF_UNSPEC;
  return domain;
}

Error SetInt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Error::FromErrno(errno);
  return {};
}

// One option for each family: the IPv6 form on an IPv6 socket also covers
// the IPv4 traffic a dual-stack socket gets, so both are set there.
Error SetPerFamily(int fd, int v4_name, int v6_name) {
  if (FamilyOf(fd) == AF_INET6) {
    if (Error e = SetInt(fd, SOL_IPV6, v6_name, 1)) return e;
    (void)SetInt(fd, SOL_IP, v4_name, 1);  // refused on a v6-only socket, which is fine
    return {};
  }
  return SetInt(fd, SOL_IP, v4_name, 1);
}

}  // namespace

Error CheckAddressFree(const netip::AddrPort& at, int type, const ListenControl& control) {
  if (at.port() == 0) return {};
  // The TCP endpoint only supplies the sockaddr bytes; `type` decides the socket, so datagram
  // probes use it too.
  const auto ep = ToEndpoint<asio::ip::tcp::endpoint>(at);
  const int fd = ::socket(ep.data()->sa_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno);
  // The probe does not set SO_REUSEPORT itself, so its bind conflicts even with a socket that
  // shares the port.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  Error err;
  if (control) err = control(fd);
  if (!err && ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) err = Error::FromErrno(errno);
  ::close(fd);
  return err;
}

int WorkerOrCurrent(int worker) {
  if (worker >= 0) return worker;
  const int current = Runtime::CurrentWorker();
  return current >= 0 ? current : Runtime::Default().NextWorker();
}

Error SetFastOpen(int fd) { return SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN, kFastOpenQueue); }

Error SetTransparent(int fd) { return SetPerFamily(fd, IP_TRANSPARENT, IPV6_TRANSPARENT); }

Error SetRecvOriginalDst(int fd) { return SetPerFamily(fd, IP_RECVORIGDSTADDR, IPV6_RECVORIGDSTADDR); }

ListenControl Controls(std::initializer_list<ListenControl> controls) {
  std::vector<ListenControl> all;
  for (const auto& c : controls) {
    // Calling an empty std::function throws, so empty controls are dropped; if none remain, the
    // result is empty as well and tests false.
    if (c) all.push_back(c);
  }
  if (all.empty()) return {};
  return [all = std::move(all)](int fd) {
    for (const auto& c : all) {
      if (Error e = c(fd)) return e;
    }
    return Error();
  };
}

}  // namespace harlix::common::socket
