/*
 * Ties outgoing and listening sockets to a network interface and gives them a routing mark. The
 * bindIface functions add a step that sets an option on the socket itself; the fallback ones pick
 * an address of the interface as the local address instead. A mark the platform does not support
 * is dropped with a warning and no error. The interface is looked up when these functions are
 * called, so the socket steps work with the index found then.
 */
#include "Harlix/component/dialer/bind.h"

#include <mutex>

#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/iface/iface.h"
#include "Harlix/log/log.h"

namespace harlix::component::dialer {

namespace {

ControlFunc BindStep(int index, std::string name) {
  return [index, name = std::move(name)](const std::string& network, const std::string& address, int fd) -> Error {
    if (auto ap = netip::AddrPort::Parse(address); ap && !IsGlobalUnicast(ap->addr())) return {};
    return SetSockOpt(fd, BindInterfaceOption(kThisPlatform, network, index, name));
  };
}

void WarnMarkUnsupported() {
  static std::once_flag once;
  std::call_once(once, [] { log::Warnln("Routing mark on socket is not supported on current platform"); });
}

}  // namespace

bool IsGlobalUnicast(const netip::Addr& ip) {
  if (!ip.IsValid() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsMulticast() || ip.IsUnspecified()) {
    return false;
  }
  if (ip.Is4() && ip.As4() == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
  return true;
}

Error bindIfaceToDialer(PlatformDialer& d, const std::string& name) {
  auto ifc = iface::ResolveInterface(name);
  if (!ifc) return ifc.error();
  d.Control = ChainControl(std::move(d.Control), BindStep((*ifc)->Index, name));
  return {};
}

Error bindIfaceToListenConfig(ListenConfig& lc, const std::string& name) {
  auto ifc = iface::ResolveInterface(name);
  if (!ifc) return ifc.error();
  lc.Control = ChainControl(std::move(lc.Control), BindStep((*ifc)->Index, name));
  return {};
}

Error fallbackBindIfaceToDialer(PlatformDialer& d, const std::string& name, const std::string& network,
                                const netip::Addr& destination) {
  if (!IsGlobalUnicast(destination)) return {};
  // A local port chosen earlier is kept; 0 leaves the choice to the system.
  std::uint16_t port = d.LocalAddr ? d.LocalAddr->port() : 0;
  auto local = LookupLocalAddrFromIfaceName(name, network, destination, port);
  if (!local) return local.error();
  d.LocalAddr = local->AddrPort();
  return {};
}

Result<std::string> fallbackBindIfaceToListenConfig(const std::string& name, const std::string& network,
                                                    const std::string& address) {
  std::uint16_t port = 0;
  // A port that is not a number, such as http, becomes 0.
  if (auto hp = netip::SplitHostPort(address)) port = static_cast<std::uint16_t>(std::atoi(hp->second.c_str()));
  auto local = LookupLocalAddrFromIfaceName(name, network, netip::Addr(), port);
  if (!local) return Fail(local.error());
  return local->String();
}

void bindMarkToDialer(PlatformDialer& d, std::int32_t mark) {
  if (mark == 0) return;
  if (!RoutingMarkOption(kThisPlatform, mark)) {
    WarnMarkUnsupported();
    return;
  }
  d.RoutingMark = mark;
}

void bindMarkToListenConfig(ListenConfig& lc, std::int32_t mark) {
  if (mark == 0) return;
  if (!RoutingMarkOption(kThisPlatform, mark)) {
    WarnMarkUnsupported();
    return;
  }
  lc.Control = ChainControl(std::move(lc.Control), [mark](const std::string&, const std::string&, int fd) {
    return bindMarkToSocket(fd, mark);
  });
}

Error bindMarkToSocket(int fd, std::int32_t mark) {
  auto opt = RoutingMarkOption(kThisPlatform, mark);
  if (!opt) {
    // With mark 0 nothing was asked for, so no warning is due.
    if (mark != 0) WarnMarkUnsupported();
    return {};
  }
  return SetSockOpt(fd, *opt);
}

Result<net::SocketAddr> LookupLocalAddrFromIfaceName(const std::string& name, const std::string& network,
                                                     const netip::Addr& destination, std::uint16_t port) {
  auto ifc = iface::ResolveInterface(name);
  if (!ifc) return Fail(ifc.error());
  netip::Addr dst = destination.Unmap();
  Result<netip::Prefix> picked = Fail(iface::ErrAddrNotFound());
  if (network == "tcp4" || network == "udp4") {
    picked = (*ifc)->PickIPv4Addr(dst);
  } else if (network == "tcp6" || network == "udp6") {
    picked = (*ifc)->PickIPv6Addr(dst);
  } else if (!dst.IsValid() || dst.Is4()) {
    // Without a destination, as in the listening fallback, IPv4 is chosen.
    picked = (*ifc)->PickIPv4Addr(dst);
  } else {
    picked = (*ifc)->PickIPv6Addr(dst);
  }
  if (!picked) return Fail(picked.error());
  // The 4 or 6 of the network name is dropped: tcp6 gives a tcp address.
  if (network.starts_with("tcp")) return net::SocketAddr("tcp", netip::AddrPort(picked->addr(), port));
  if (network.starts_with("udp")) return net::SocketAddr("udp", netip::AddrPort(picked->addr(), port));
  return Fail(iface::ErrAddrNotFound());
}

}  // namespace harlix::component::dialer
