// The TUN settings record a TUN listener is made from (the top-level `tun`
// section, or a `listeners` entry of type "tun"), with the canonical order
// and the equality the listener manager uses to keep a running TUN across a
// configuration apply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Harlix/common/netip/addr.h"
#include "Harlix/constant/tun.h"

namespace harlix::listener::config {

struct Tun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::kGvisor;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  std::uint32_t MTU = 0;
  bool GSO = false;
  std::uint32_t GSOMaxSize = 0;
  std::vector<netip::Prefix> Inet4Address;
  std::vector<netip::Prefix> Inet6Address;
  std::int64_t IPRoute2TableIndex = 0;
  std::int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  std::uint32_t AutoRedirectInputMark = 0;
  std::uint32_t AutoRedirectOutputMark = 0;
  std::vector<netip::Addr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<netip::Prefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<netip::Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<std::uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<std::uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<std::uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<std::uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<std::int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  bool EndpointIndependentNat = false;
  std::int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  std::int64_t FileDescriptor = 0;
  std::vector<netip::Prefix> Inet4RouteAddress;
  std::vector<netip::Prefix> Inet6RouteAddress;
  std::vector<netip::Prefix> Inet4RouteExcludeAddress;
  std::vector<netip::Prefix> Inet6RouteExcludeAddress;
  bool RecvMsgX = false;
  bool SendMsgX = false;

  // Puts the lists that describe sets into one canonical order, in place:
  // texts by byte order, ids numerically, prefixes by family (IPv4 first),
  // then length, then address. Loopback addresses and excluded ports keep
  // their written order.
  void Sort();
  // Field by field; loopback addresses and excluded ports are not compared.
  bool Equal(const Tun& other) const;
};

}  // namespace harlix::listener::config
