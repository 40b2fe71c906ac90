/*
 * Decides from a client's IP whether it is admitted and whether it may skip authentication. Both
 * checks reduce the address to a plain IP and match it against prefix lists of the current
 * settings, so a client without an IP matches nothing.
 */
#include "Harlix/adapter/inbound/lan.h"

#include <vector>

#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/metadata.h"

namespace harlix::adapter::inbound {
namespace {

using List = std::vector<netip::Prefix>;

bool Contains(const List& list, const netip::Addr& ip) {
  if (!ip.IsValid()) return false;
  const netip::Addr bare = ip.Unmap().WithZone({});
  for (const auto& p : list) {
    if (p.Contains(bare)) return true;
  }
  return false;
}

// The client's IP, unmapped; invalid for an address without one.
netip::Addr ClientIP(const net::SocketAddr& addr) {
  // A scratch record, used only because its setter already splits an address into fields.
  constant::Metadata blank;
  if (blank.SetRemoteAddr(addr)) return {};
  return blank.dst_ip.Unmap();
}

}  // namespace

bool SkipAuthRemoteAddr(const net::SocketAddr& addr) {
  return Contains(component::settings::Current()->SkipAuthPrefixes, ClientIP(addr));
}

bool IsRemoteAddrDisAllowed(const net::SocketAddr& addr) {
  const netip::Addr ip = ClientIP(addr);
  // One snapshot serves both lookups, so a settings change in between cannot mix old and new
  // lists.
  const component::settings::SnapshotPtr settings = component::settings::Current();
  return Contains(settings->LanAllowedIPs, ip) && !Contains(settings->LanDisAllowedIPs, ip);
}

}  // namespace harlix::adapter::inbound
