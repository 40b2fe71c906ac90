/*
 * Brings the lists of a TUN record into a canonical order and compares two records. Equal goes
 * through the lists element by element, so two records that hold the same set in different orders
 * match only after Sort has run on both.
 */
#include "Harlix/listener/config/tun.h"

#include <algorithm>
#include <tuple>

namespace harlix::listener::config {
namespace {

bool PrefixLess(const netip::Prefix& a, const netip::Prefix& b) {
  const bool a4 = a.addr().Is4(), b4 = b.addr().Is4();
  if (a4 != b4) return a4;
  if (a.bits() != b.bits()) return a.bits() < b.bits();
  return a.addr() < b.addr();
}

// Ties references, not copies, so `t` must outlive the tuple. A field left out here has no say in
// Equal.
auto Compared(const Tun& t) {
  return std::tie(t.Enable, t.Device, t.Stack, t.DNSHijack, t.AutoRoute, t.AutoDetectInterface, t.MTU, t.GSO,
                  t.GSOMaxSize, t.Inet4Address, t.Inet6Address, t.IPRoute2TableIndex, t.IPRoute2RuleIndex,
                  t.AutoRedirect, t.AutoRedirectInputMark, t.AutoRedirectOutputMark, t.RouteAddress, t.StrictRoute,
                  t.RouteAddressSet, t.RouteExcludeAddress, t.RouteExcludeAddressSet, t.IncludeInterface,
                  t.ExcludeInterface, t.IncludeUID, t.IncludeUIDRange, t.ExcludeUID, t.ExcludeUIDRange,
                  t.IncludeAndroidUser, t.IncludePackage, t.ExcludePackage, t.EndpointIndependentNat, t.UDPTimeout,
                  t.DisableICMPForwarding, t.FileDescriptor, t.Inet4RouteAddress, t.Inet6RouteAddress,
                  t.Inet4RouteExcludeAddress, t.Inet6RouteExcludeAddress, t.RecvMsgX, t.SendMsgX);
}

}  // namespace

void Tun::Sort() {
  // Byte order puts "1000" before "20"; for the comparison the order only has to be repeatable,
  // not numeric.
  for (auto* l : {&DNSHijack, &RouteAddressSet, &RouteExcludeAddressSet, &IncludeInterface, &ExcludeInterface,
                  &IncludeUIDRange, &ExcludeUIDRange, &IncludePackage, &ExcludePackage}) {
    std::sort(l->begin(), l->end());
  }
  std::sort(IncludeUID.begin(), IncludeUID.end());
  std::sort(ExcludeUID.begin(), ExcludeUID.end());
  std::sort(IncludeAndroidUser.begin(), IncludeAndroidUser.end());
  for (auto* l : {&Inet4Address, &Inet6Address, &RouteAddress, &RouteExcludeAddress, &Inet4RouteAddress,
                  &Inet6RouteAddress, &Inet4RouteExcludeAddress, &Inet6RouteExcludeAddress}) {
    std::sort(l->begin(), l->end(), PrefixLess);
  }
}

bool Tun::Equal(const Tun& other) const { return Compared(*this) == Compared(other); }

}  // namespace harlix::listener::config
