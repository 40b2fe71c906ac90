// Seeded 64-bit hashing of map keys. Comparable(seed, key) hashes a key by its
// value: text by its bytes, integers by their value, addresses by address
// bytes, family, zone and port. Both the low 7 bits and the bits from bit 7
// up are well mixed, since the map uses them separately.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "Harlix/common/maphash/maphash.h"
#include "Harlix/common/netip/addr.h"

namespace harlix::common::xsync {

// Final avalanche step of a 64-bit hash (every input bit moves every output bit).
constexpr std::uint64_t Mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// The hash of one key type; specialise it for a new key type.
template <class K>
struct KeyHash;

template <class K>
requires std::integral<K> || std::is_enum_v<K>
struct KeyHash<K> {
  std::uint64_t operator()(std::uint64_t seed, K key) const {
    return Mix64(seed ^ Mix64(static_cast<std::uint64_t>(key) + 0x9e3779b97f4a7c15ULL));
  }
};

template <>
struct KeyHash<std::string> {
  std::uint64_t operator()(std::uint64_t seed, std::string_view key) const { return maphash::Hash(seed, key); }
};

template <>
struct KeyHash<std::string_view> : KeyHash<std::string> {};

template <>
struct KeyHash<netip::Addr> {
  std::uint64_t operator()(std::uint64_t seed, const netip::Addr& a) const;
};

template <>
struct KeyHash<netip::AddrPort> {
  std::uint64_t operator()(std::uint64_t seed, const netip::AddrPort& ap) const;
};

template <class K>
std::uint64_t Comparable(std::uint64_t seed, const K& key) {
  return KeyHash<K>{}(seed, key);
}

// Adapts KeyHash to the std::hash shape, with one seed drawn per process,
// for standard containers keyed like the engine's map.
template <class K>
struct StdHash {
  std::size_t operator()(const K& key) const { return KeyHash<K>{}(ProcessSeed(), key); }

 private:
  static std::uint64_t ProcessSeed() {
    static const std::uint64_t seed = maphash::MakeSeed();
    return seed;
  }
};

}  // namespace harlix::common::xsync
