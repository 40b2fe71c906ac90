/*
 * Unpacks an IPv4 address and a port from the last six bytes of an IPv6 address.
 */
#include "Harlix/common/errors/format.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/log/log.h"

namespace harlix::component::resolver {

std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& ip, std::string port) {
  if (!settings::Current()->IP4PEnable || !ip.Is6()) return {ip, std::move(port)};
  auto b = ip.As16();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0 || b[3] != 0) return {ip, std::move(port)};
  netip::Addr v4 = netip::Addr::From4({b[12], b[13], b[14], b[15]});
  // The port is stored big-endian: bytes 0x1f and 0x90 give 31 * 256 + 144 = 8080, and the
  // caller's port is dropped.
  std::string new_port = std::to_string((static_cast<unsigned>(b[10]) << 8) | b[11]);
  log::Debugln("Convert IP4P address %s to %s", ip.String(), netip::JoinHostPort(v4.String(), new_port));
  return {v4, new_port};
}

}  // namespace harlix::component::resolver
