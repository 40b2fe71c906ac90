/*
 * Turns a configured listen address into a bound TCP or UDP socket. Both listen functions first
 * pass the address through PreResolve, which does no name lookup, and return its error before any
 * socket is opened. The TCP path then wraps the caller's serve callback to keep the keep-alive
 * settings up to date, and puts the start settings on the listening socket itself. The switches
 * are read from the settings when the listener opens.
 */
#include "Harlix/adapter/inbound/listen.h"

#include <charconv>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/keepalive/keepalive.h"
#include "Harlix/component/settings/settings.h"

namespace harlix::adapter::inbound {

bool Tfo() { return component::settings::Current()->InboundTfo; }
bool MPTCP() { return component::settings::Current()->InboundMPTCP; }

namespace {
// Compares every setting that makes two configurations differ for a socket; a field left out here
// would let its change go unnoticed on accepted connections.
bool SameKeepAlive(const component::keepalive::KeepAliveConfig& a, const component::keepalive::KeepAliveConfig& b) {
  return a.Enable == b.Enable && a.Idle == b.Idle && a.Interval == b.Interval && a.Count == b.Count;
}
}  // namespace

Result<netip::AddrPort> PreResolve(std::string_view network, std::string_view address) {
  auto split = netip::SplitHostPort(address);
  if (!split) return Fail(split.error());
  const auto& [host, port_text] = *split;
  // An empty port text, as in "localhost:", stays 0, which lets the system choose a port on
  // binding.
  std::uint16_t port = 0;
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Both tests are needed: "70000" overflows 16 bits and sets the error code, while "80x" parses
    // as 80 and is caught only because the end pointer stops before the "x".
    if (ec != std::errc() || end != port_text.data() + port_text.size()) {
      return Fail(ErrorfKind(ErrorKind::kInvalid, "invalid port in address: %s", address));
    }
  }
  const bool v6 = network.ends_with('6');
  if (host == "localhost") {
    return netip::AddrPort(v6 ? netip::Addr::IPv6Loopback() : netip::Addr::From4({127, 0, 0, 1}), port);
  }
  if (host.empty()) {
    // Without a family digit, as in "tcp", the wildcard is the IPv6 one; only a name ending in 4
    // binds the IPv4 wildcard.
    return netip::AddrPort(network.ends_with('4') ? netip::Addr::IPv4Unspecified() : netip::Addr::IPv6Unspecified(),
                           port);
  }
  auto ip = netip::Addr::Parse(host);
  if (!ip) return Fail(ErrorfKind(ErrorKind::kInvalid, "invalid network address: %s", address));
  return netip::AddrPort(*ip, port);
}

Result<std::unique_ptr<common::socket::SpreadListener>> ListenContext(std::string_view network,
                                                                      std::string_view address,
                                                                      common::socket::SpreadListener::Serve serve) {
  auto at = PreResolve(network, address);
  if (!at) return Fail(at.error());
  // Every accepted connection gets the engine's keep-alive settings of the
  // moment, so a peer that vanished without a word is found out. The
  // listening sockets carry the settings of their start, which the kernel
  // hands on to each accepted socket; only a connection accepted after the
  // settings changed needs its own system calls.
  const auto listened = component::keepalive::CurrentConfig();
  // `listened` is captured by value and never updated. It describes what accepted sockets inherit,
  // so if the settings change and later return to these values, no further call is needed.
  common::socket::SpreadListener::Serve with_keepalive = [serve = std::move(serve),
                                                          listened](std::shared_ptr<common::socket::TcpConn> conn) {
    // The result is dropped, so a connection whose options can't be set is still served. On the
    // listening socket below, the control returns the error instead.
    if (const auto now = component::keepalive::CurrentConfig(); !SameKeepAlive(now, listened)) {
      (void)component::keepalive::ApplyToSocket(conn->NativeHandle(), now);
    }
    return serve(std::move(conn));
  };
  common::socket::ListenOptions options;
  options.multipath = MPTCP();
  common::socket::ListenControl keepalive = [listened](int fd) {
    return component::keepalive::ApplyToSocket(fd, listened);
  };
  // The fast open step is chosen once, here; with the switch off a null control takes its place.
  options.control = common::socket::Controls(
      {keepalive, Tfo() ? common::socket::ListenControl(common::socket::SetFastOpen) : nullptr});
  return common::socket::SpreadListener::Listen(*at, std::move(with_keepalive),
                                                common::socket::SpreadListener::Mode::kPerWorker, std::move(options));
}

Result<std::shared_ptr<common::socket::UdpConn>> ListenPacketContext(std::string_view network,
                                                                     std::string_view address) {
  auto at = PreResolve(network, address);
  if (!at) return Fail(at.error());
  return common::socket::ListenUdp(*at);
}

}  // namespace harlix::adapter::inbound
