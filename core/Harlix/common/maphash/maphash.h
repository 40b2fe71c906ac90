// A seeded 64-bit hash of texts. Values differ between seeds and therefore
// between runs; they are never stored.
#pragma once

#include <cstdint>
#include <string_view>

namespace harlix::common::maphash {

// A new random seed, never 0.
std::uint64_t MakeSeed();

// The hash of `s` under `seed`.
std::uint64_t Hash(std::uint64_t seed, std::string_view s);

}  // namespace harlix::common::maphash
