/*
 * Hashes addresses for the map in a chain: the hash of the 16 address bytes, XORed with the bit
 * length, seeds the hash of the zone, and AddrPort mixes its port into that result.
 */
#include "Harlix/common/xsync/hash.h"

namespace harlix::common::xsync {

std::uint64_t KeyHash<netip::Addr>::operator()(std::uint64_t seed, const netip::Addr& a) const {
  const std::array<std::uint8_t, 16> bytes = a.As16();
  const std::uint64_t h =
      maphash::Hash(seed, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return maphash::Hash(h ^ static_cast<std::uint64_t>(a.BitLen()), a.Zone());
}

std::uint64_t KeyHash<netip::AddrPort>::operator()(std::uint64_t seed, const netip::AddrPort& ap) const {
  return Mix64(KeyHash<netip::Addr>{}(seed, ap.addr()) ^ (ap.port() * 0x9e3779b97f4a7c15ULL));
}

}  // namespace harlix::common::xsync
