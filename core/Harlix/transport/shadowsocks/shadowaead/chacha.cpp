#include "Harlix/transport/shadowsocks/shadowaead/chacha.h"

#include <cstring>

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

inline std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

#define HARLIX_QR(a, b, c, d) \
  a += b;                     \
  d = Rotl(d ^ a, 16);        \
  c += d;                     \
  b = Rotl(b ^ c, 12);        \
  a += b;                     \
  d = Rotl(d ^ a, 8);         \
  c += d;                     \
  b = Rotl(b ^ c, 7)

}  // namespace

void ChaChaBlock(const std::uint32_t state[16], int rounds, std::uint8_t out[64]) {
  std::uint32_t x[16];
  std::memcpy(x, state, sizeof(x));
  for (int i = 0; i < rounds; i += 2) {
    HARLIX_QR(x[0], x[4], x[8], x[12]);
    HARLIX_QR(x[1], x[5], x[9], x[13]);
    HARLIX_QR(x[2], x[6], x[10], x[14]);
    HARLIX_QR(x[3], x[7], x[11], x[15]);
    HARLIX_QR(x[0], x[5], x[10], x[15]);
    HARLIX_QR(x[1], x[6], x[11], x[12]);
    HARLIX_QR(x[2], x[7], x[8], x[13]);
    HARLIX_QR(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t v = x[i] + state[i];
    out[4 * i] = std::uint8_t(v);
    out[4 * i + 1] = std::uint8_t(v >> 8);
    out[4 * i + 2] = std::uint8_t(v >> 16);
    out[4 * i + 3] = std::uint8_t(v >> 24);
  }
}

#undef HARLIX_QR

void ChaChaIetfXor(int rounds, const std::uint8_t key[32], const std::uint8_t nonce[12], std::uint32_t counter,
                   std::span<std::byte> data) {
  std::uint32_t st[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) st[4 + i] = Le32(key + 4 * i);
  st[12] = counter;
  for (int i = 0; i < 3; ++i) st[13 + i] = Le32(nonce + 4 * i);
  std::uint8_t block[64];
  size_t off = 0;
  while (off < data.size()) {
    ChaChaBlock(st, rounds, block);
    ++st[12];
    const size_t n = std::min<size_t>(64, data.size() - off);
    for (size_t i = 0; i < n; ++i) data[off + i] ^= std::byte(block[i]);
    off += n;
  }
}

}  // namespace harlix::transport::shadowsocks::shadowaead
