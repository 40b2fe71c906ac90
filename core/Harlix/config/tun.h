// The TUN settings record the TUN inbound is configured with: the `tun`
// section's fields plus the device's IPv4 address, which comes from the DNS
// fake-IP range. Sort and Equal let the inbound tell whether a new
// configuration needs a new device.
#pragma once

#include <vector>

#include "Harlix/common/netip/addr.h"
#include "Harlix/config/raw_tun.h"

namespace harlix::config {

struct Tun : RawTun {
  std::vector<netip::Prefix> Inet4Address;

  // Puts the lists that describe sets into one canonical order, in place:
  // texts by byte order, ids numerically, prefixes by family (IPv4 first),
  // then length (shorter first), then address. The loopback addresses and
  // the excluded ports keep their written order.
  void Sort();
  // Field by field, lists element by element in their present order; the
  // loopback addresses and excluded ports are not compared, so a change in
  // them alone needs no new device.
  bool Equal(const Tun& other) const;
};

// The TUN record of `raw`, its IPv4 address the fake-IP range's address with
// length 30; without a valid range, 198.18.0.1/30.
Tun parseTun(const RawTun& raw, const netip::Prefix& fake_ip_range);

}  // namespace harlix::config
