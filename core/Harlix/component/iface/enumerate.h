// Turning the operating system's address records into prefixes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "Harlix/common/netip/addr.h"

namespace harlix::component::iface {

// An address of 4 or 16 bytes with its mask. The length counts the mask's
// leading ones when the mask is ones followed by zeros, else 0; a 4-byte mask
// turns an IPv4-mapped address into plain IPv4. No mask: a host prefix.
std::optional<netip::Prefix> PrefixFromIPMask(std::span<const std::uint8_t> ip,
                                              std::optional<std::span<const std::uint8_t>> mask);

}  // namespace harlix::component::iface
