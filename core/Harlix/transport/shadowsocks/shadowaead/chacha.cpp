/*
 * Produces ChaCha keystream for 12-byte nonces by driving a Crypto++ cipher object, and derives
 * HChaCha subkeys by running the rounds itself on a local 16-word state. A stream is keyed first,
 * then placed by Start at a nonce and block, and each Xor moves it forward from there. The
 * one-shot function runs the same three steps on a temporary object.
 */
#include "Harlix/transport/shadowsocks/shadowaead/chacha.h"

#include <crypto++/algparam.h>
#include <crypto++/chacha.h>

#include <cstring>

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

// `n` must lie in 1..31: with n = 0 the right shift would be by 32, which is undefined.
inline std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline std::uint32_t Le32(const std::uint8_t* p) {
  // Bytes 01 02 03 04 give 0x04030201 on any host. Each byte is widened first, since p[3] << 24 in
  // plain int could reach the sign bit.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Changes all four words in place and evaluates its arguments several times, so pass plain
// lvalues. It expands to several statements and needs braces under an `if` or a loop.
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

// Crypto++'s ChaCha seeks only by byte position (so at most 2^58 blocks)
// through its public interface; the policy's own seek sets the whole
// 64-bit counter, which the first nonce word's high half needs.
struct ChaChaIetf::Impl : CryptoPP::ChaCha::Encryption {
  void SeekBlock(std::uint64_t block) { AccessPolicy().SeekToIteration(block); }
  int rounds;
};

ChaChaIetf::ChaChaIetf(const std::uint8_t key[32], int rounds) : impl_(std::make_unique<Impl>()) {
  // Stored before SetKey runs, because SetKey reads it for the Rounds parameter.
  impl_->rounds = rounds;
  SetKey(key);
}

// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
ChaChaIetf::~ChaChaIetf() = default;

// Rekeying drops the current nonce and position, so Start must follow before the next Xor.
void ChaChaIetf::SetKey(const std::uint8_t key[32]) {
  static const CryptoPP::byte kZeroIv[8] = {};
  impl_->SetKey(key, 32,
                CryptoPP::MakeParameters(CryptoPP::Name::Rounds(), impl_->rounds)(
                    CryptoPP::Name::IV(), CryptoPP::ConstByteArrayParameter(kZeroIv, sizeof(kZeroIv))));
}

void ChaChaIetf::Start(const std::uint8_t nonce[12], std::uint32_t counter) {
  // Words 14 and 15 are the last 8 nonce bytes; word 13 (the counter's
  // high half) is the first nonce word.
  impl_->Resynchronize(nonce + 4, 8);
  // Nonce bytes 01 00 00 00 with counter 1 seek to block 0x100000001. The seek has to come after
  // Resynchronize, which sets the counter back to zero.
  impl_->SeekBlock(std::uint64_t(Le32(nonce)) << 32 | counter);
}

void ChaChaIetf::Xor(std::span<std::byte> data) {
  auto* p = reinterpret_cast<CryptoPP::byte*>(data.data());
  impl_->ProcessData(p, p, data.size());
}

void ChaChaIetfXor(int rounds, const std::uint8_t key[32], const std::uint8_t nonce[12], std::uint32_t counter,
                   std::span<std::byte> data) {
  ChaChaIetf c(key, rounds);
  c.Start(nonce, counter);
  c.Xor(data);
}

void HChaCha(int rounds, const std::uint8_t key[32], const std::uint8_t nonce16[16], std::uint8_t out[32]) {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = Le32(key + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Le32(nonce16 + 4 * i);
  // One pass is a column round and a diagonal round, so 20 rounds take 10 passes.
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
  // Unlike the block function, no feed-forward: words 0-3 and 12-15.
  const int words[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  // Key and nonce were read into `x` before this point, so `out` may overlap either.
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t v = x[words[i]];
    out[4 * i] = std::uint8_t(v);
    out[4 * i + 1] = std::uint8_t(v >> 8);
    out[4 * i + 2] = std::uint8_t(v >> 16);
    out[4 * i + 3] = std::uint8_t(v >> 24);
  }
}

#undef HARLIX_QR

}  // namespace harlix::transport::shadowsocks::shadowaead
