/*
 * Turns dial settings into raw socket options and addresses. The option builders only return a
 * level, a name and value bytes, with the platform as a parameter, so either platform's form can
 * be built on any host; SetSockOpt is the step that touches a socket.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "Harlix/component/dialer/platform.h"

namespace harlix::component::dialer {

namespace {
// macOS option numbers, written out so the form is the same on every build host.
constexpr int kDarwinIPBoundIf = 25;
constexpr int kDarwinIPv6BoundIf = 125;
constexpr int kDarwinIPProtoIP = 0;
constexpr int kDarwinIPProtoIPv6 = 41;

// Keeps the host's byte order, as setsockopt expects for an int value.
std::vector<std::uint8_t> IntBytes(int v) {
  std::vector<std::uint8_t> out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}
}  // namespace

ControlFunc ChainControl(ControlFunc prev, ControlFunc next) {
  // With no earlier step there is nothing to wrap, so `next` is returned as it is, even when
  // empty.
  if (!prev) return next;
  return [prev = std::move(prev), next = std::move(next)](const std::string& network, const std::string& address,
                                                          int fd) -> Error {
    if (Error e = prev(network, address, fd)) return e;
    return next(network, address, fd);
  };
}

SockOpt BindInterfaceOption(Platform p, const std::string& network, int index, const std::string& name) {
  if (p == Platform::kDarwin) {
    // The family digit decides here: "tcp6" takes the IPv6 option, while a bare "tcp" falls
    // through to the IPv4 one.
    if (network == "tcp6" || network == "udp6" || network == "ip6") {
      return {kDarwinIPProtoIPv6, kDarwinIPv6BoundIf, IntBytes(index)};
    }
    return {kDarwinIPProtoIP, kDarwinIPBoundIf, IntBytes(index)};
  }
  // The bytes carry no terminating NUL; the vector's size gives the length. `index` is unused on
  // this path.
  return {SOL_SOCKET, SO_BINDTODEVICE, std::vector<std::uint8_t>(name.begin(), name.end())};
}

std::optional<SockOpt> RoutingMarkOption(Platform p, std::int32_t mark) {
  // Mark 0 means no mark is wanted, so no option is produced.
  if (p == Platform::kDarwin || mark == 0) return std::nullopt;
  return SockOpt{SOL_SOCKET, SO_MARK, IntBytes(mark)};
}

std::string FamilyNetwork(const std::string& network, const netip::AddrPort& to) {
  // Whatever does not start with "udp" becomes tcp: "udp" to an IPv4 address gives "udp4".
  return std::string(network.starts_with("udp") ? "udp" : "tcp") + (to.addr().Is4() ? "4" : "6");
}

socklen_t ToSockaddr(const netip::AddrPort& ap, sockaddr_storage* ss) {
  // Clears the whole storage so that fields not set below, such as the IPv6 flow info and scope
  // id, are zero.
  std::memset(ss, 0, sizeof *ss);
  if (ap.addr().Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port());
    auto b = ap.addr().As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port());
  auto b = ap.addr().As16();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  return sizeof(sockaddr_in6);
}

Error SetSockOpt(int fd, const SockOpt& opt) {
  if (::setsockopt(fd, opt.level, opt.name, opt.value.data(), static_cast<socklen_t>(opt.value.size())) != 0) {
    return Error::FromErrno(errno);
  }
  return {};
}

}  // namespace harlix::component::dialer
