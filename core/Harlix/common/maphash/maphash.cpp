/*
 * Hashes a text under a seed by folding 128-bit products, each step feeding its result into the
 * next. Words are read in the machine's byte order, so one seed can give other values on another
 * platform.
 */
#include "Harlix/common/maphash/maphash.h"

#include <cstring>
#include <random>

namespace harlix::common::maphash {
namespace {

constexpr std::uint64_t kP0 = 0xa0761d6478bd642full;
constexpr std::uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kP2 = 0x8ebc6af09c88c6e3ull;
constexpr std::uint64_t kP3 = 0x589965cc75374cc3ull;

// 128-bit multiply folded to 64 bits.
std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t Read64(const char* p) {
  // Copied because p may be unaligned.
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Up to 8 bytes, zero-padded.
std::uint64_t ReadTail(const char* p, size_t n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

}  // namespace

std::uint64_t MakeSeed() {
  std::random_device rd;
  std::uint64_t seed = 0;
  while (seed == 0) seed = (std::uint64_t{rd()} << 32) ^ rd();
  return seed;
}

std::uint64_t Hash(std::uint64_t seed, std::string_view s) {
  // The length goes in first, since zero-padded tails alone would make "ab" and "ab" plus a zero
  // byte look alike.
  std::uint64_t h = seed ^ Mix(s.size() ^ kP0, kP1);
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 16; p += 16, n -= 16) h = Mix(Read64(p) ^ kP1 ^ h, Read64(p + 8) ^ kP2);
  // A rest of 9 to 15 bytes needs two words: 27 bytes are one block, then 8 + 3.
  if (n > 8) {
    h = Mix(Read64(p) ^ kP1 ^ h, ReadTail(p + 8, n - 8) ^ kP2);
  } else {
    h = Mix(ReadTail(p, n) ^ kP1 ^ h, kP3 ^ n);
  }
  return Mix(h ^ kP0, seed ^ kP3);
}

}  // namespace harlix::common::maphash
