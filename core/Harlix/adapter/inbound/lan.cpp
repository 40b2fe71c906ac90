#include "Harlix/adapter/inbound/lan.h"

#include <memory>

#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/constant/metadata.h"

namespace harlix::adapter::inbound {
namespace {

using List = std::vector<netip::Prefix>;
using Slot = common::atomic::SharedValue<List>;

Slot& SkipAuth() {
  static Slot s;
  return s;
}
Slot& Allowed() {
  static Slot s;
  return s;
}
Slot& DisAllowed() {
  static Slot s;
  return s;
}

bool Contains(const Slot& slot, const netip::Addr& ip) {
  auto list = slot.LoadBox();
  if (!list || !ip.IsValid()) return false;
  const netip::Addr bare = ip.Unmap().WithZone({});
  for (const auto& p : *list) {
    if (p.Contains(bare)) return true;
  }
  return false;
}

// The client's IP, unmapped; invalid for an address without one.
netip::Addr ClientIP(const net::SocketAddr& addr) {
  constant::Metadata blank;
  if (blank.SetRemoteAddr(addr)) return {};
  return blank.dst_ip.Unmap();
}

}  // namespace

void SetSkipAuthPrefixes(List prefixes) { SkipAuth().StoreBox(std::make_shared<const List>(std::move(prefixes))); }
void SetAllowedIPs(List prefixes) { Allowed().StoreBox(std::make_shared<const List>(std::move(prefixes))); }
void SetDisAllowedIPs(List prefixes) { DisAllowed().StoreBox(std::make_shared<const List>(std::move(prefixes))); }

bool SkipAuthRemoteAddr(const net::SocketAddr& addr) { return Contains(SkipAuth(), ClientIP(addr)); }

bool IsRemoteAddrDisAllowed(const net::SocketAddr& addr) {
  const netip::Addr ip = ClientIP(addr);
  return Contains(Allowed(), ip) && !Contains(DisAllowed(), ip);
}

}  // namespace harlix::adapter::inbound
