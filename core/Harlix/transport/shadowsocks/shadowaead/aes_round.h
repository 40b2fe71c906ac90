// One AES encryption round (SubBytes, ShiftRows, MixColumns, AddRoundKey) as
// a building block: AEGIS, AEZ and Deoxys-BC are made of bare AES rounds
// with keys of their own, which no library at hand exposes. Table-driven:
// four 1 KiB tables made once on first use. A block is four little-endian
// 32-bit columns, so its bytes are in AES's own order.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace harlix::transport::shadowsocks::shadowaead::aes_round {

static_assert(std::endian::native == std::endian::little, "blocks are loaded as little-endian words");

struct Blk {
  std::uint32_t w[4];
  friend Blk operator^(const Blk& a, const Blk& b) {
    return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}};
  }
  friend Blk operator&(const Blk& a, const Blk& b) {
    return {{a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]}};
  }
  Blk& operator^=(const Blk& o) { return *this = *this ^ o; }
};

inline Blk Load(const std::uint8_t* p) {
  Blk b;
  std::memcpy(b.w, p, 16);
  return b;
}
inline void Store(const Blk& b, std::uint8_t* p) { std::memcpy(p, b.w, 16); }

// t[r][x]: the column that byte x in row r contributes after SubBytes and
// MixColumns (ShiftRows is the choice of source column in Round).
struct Tables {
  std::uint32_t t[4][256];
};
const Tables& T();

// One AES encryption round of `in` with round key `rk`.
inline Blk Round(const Blk& in, const Blk& rk) {
  const auto& t = T().t;
  Blk out;
  for (int c = 0; c < 4; ++c) {
    out.w[c] = t[0][in.w[c] & 0xff] ^ t[1][(in.w[(c + 1) & 3] >> 8) & 0xff] ^ t[2][(in.w[(c + 2) & 3] >> 16) & 0xff] ^
               t[3][in.w[(c + 3) & 3] >> 24] ^ rk.w[c];
  }
  return out;
}

}  // namespace harlix::transport::shadowsocks::shadowaead::aes_round
