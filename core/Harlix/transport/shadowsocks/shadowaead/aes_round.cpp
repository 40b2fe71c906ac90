/*
 * Computes the AES S-box at run time and expands it into the four tables that Round looks up.
 */
#include "Harlix/transport/shadowsocks/shadowaead/aes_round.h"

namespace harlix::transport::shadowsocks::shadowaead::aes_round {
namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

Tables Make() {
  Tables tables;
  u8 sbox[256];
  // The S-box from the multiplicative inverse and the affine map.
  u8 p = 1, q = 1;
  // Each turn multiplies p by 3 and divides q by 3, so q stays the inverse of p: the first turn
  // gives 3 and 0xf6. Powers of 3 reach every nonzero byte; zero has no inverse and is set after
  // the loop.
  do {
    p = u8(p ^ (p << 1) ^ (p & 0x80 ? 0x1b : 0));
    q ^= u8(q << 1);
    q ^= u8(q << 2);
    q ^= u8(q << 4);
    if (q & 0x80) q ^= 0x09;
    const u8 x = u8(q ^ std::rotl(q, 1) ^ std::rotl(q, 2) ^ std::rotl(q, 3) ^ std::rotl(q, 4));
    sbox[p] = x ^ 0x63;
  } while (p != 1);
  sbox[0] = 0x63;
  for (int x = 0; x < 256; ++x) {
    const u32 s = sbox[x];
    const u32 s2 = u8((s << 1) ^ (s & 0x80 ? 0x1b : 0));
    const u32 s3 = s2 ^ s;
    // For x = 0, s = 0x63, s2 = 0xc6 and s3 = 0xa5, giving 0xa56363c6.
    tables.t[0][x] = s2 | s << 8 | s << 16 | s3 << 24;
    tables.t[1][x] = s3 | s2 << 8 | s << 16 | s << 24;
    tables.t[2][x] = s | s3 << 8 | s2 << 16 | s << 24;
    tables.t[3][x] = s | s << 8 | s3 << 16 | s2 << 24;
  }
  return tables;
}

}  // namespace

const Tables& T() {
  static const Tables t = Make();
  return t;
}

}  // namespace harlix::transport::shadowsocks::shadowaead::aes_round
