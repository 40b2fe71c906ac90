// Ascon-128 and Ascon-128a (version 1.2): the 320-bit permutation and the
// duplex AEAD over it; no library at hand has Ascon.
#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "Harlix/transport/shadowsocks/shadowaead/more_aead.h"

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

using u8 = std::uint8_t;
using u64 = std::uint64_t;

// Runs a permutation over five 64-bit lanes as a duplex: input is XORed into the leading rate
// lanes, and those lanes are also the output. Start loads key and nonce and absorbs the associated
// data, SealAd or OpenAd then handles the message block by block, and Finish adds the key again
// and produces the tag. Both directions must leave the same ciphertext in the rate lanes, or the
// tags differ. Two template arguments, the lane count and the rounds between blocks, separate the
// two variants.
const u8* U8(const std::byte* p) { return reinterpret_cast<const u8*>(p); }
u8* U8(std::byte* p) { return reinterpret_cast<u8*>(p); }

// Fewer than 8 bytes land at the top of the word with zeros below, and n = 0 gives 0, so a partial
// lane can be XORed in directly.
u64 LoadBE(const u8* p, size_t n = 8) {
  u64 v = 0;
  for (size_t i = 0; i < n; ++i) v |= u64(p[i]) << (56 - 8 * i);
  return v;
}
void StoreBE(u64 v, u8* p, size_t n = 8) {
  for (size_t i = 0; i < n; ++i) p[i] = u8(v >> (56 - 8 * i));
}
// The padding bit right after `n` bytes of a 64-bit lane.
u64 Pad(size_t n) { return u64(0x80) << (56 - 8 * n); }

struct State {
  u64 x[5];

  // The last `rounds` of the twelve rounds.
  void Permute(int rounds) {
    // Short runs skip the early rounds, so with 6 rounds r goes from 6 to 11 and the constants
    // from 0x96 to 0x4b.
    for (int r = 12 - rounds; r < 12; ++r) {
      u64 x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4];
      x2 ^= u64(0xf0 - r * 0x0f);
      x0 ^= x4;
      x4 ^= x3;
      x2 ^= x1;
      // All five terms are taken before any lane changes, since each needs its neighbours' old
      // values.
      const u64 t0 = ~x0 & x1, t1 = ~x1 & x2, t2 = ~x2 & x3, t3 = ~x3 & x4, t4 = ~x4 & x0;
      x0 ^= t1;
      x1 ^= t2;
      x2 ^= t3;
      x3 ^= t4;
      x4 ^= t0;
      x1 ^= x0;
      x0 ^= x4;
      x3 ^= x2;
      x2 = ~x2;
      x[0] = x0 ^ std::rotr(x0, 19) ^ std::rotr(x0, 28);
      x[1] = x1 ^ std::rotr(x1, 61) ^ std::rotr(x1, 39);
      x[2] = x2 ^ std::rotr(x2, 1) ^ std::rotr(x2, 6);
      x[3] = x3 ^ std::rotr(x3, 10) ^ std::rotr(x3, 17);
      x[4] = x4 ^ std::rotr(x4, 7) ^ std::rotr(x4, 41);
    }
  }
};

// `kLanes` rate lanes of 64 bits (one for Ascon-128, two for Ascon-128a)
// and `kRounds` rounds between blocks.
template <size_t kLanes, int kRounds>
class Ascon final : public AeadWithAd {
 public:
  static constexpr size_t kRate = 8 * kLanes;
  // For one lane and 6 rounds this is 0x80400c0600000000: key bits, rate bits, outer rounds, inner
  // rounds.
  static constexpr u64 kIV = (u64(128) << 56) | (u64(kRate * 8) << 48) | (u64(12) << 40) | (u64(kRounds) << 32);

  explicit Ascon(std::span<const u8> key) : k0_(LoadBE(key.data())), k1_(LoadBE(key.data() + 8)) {}
  ~Ascon() override {
    OPENSSL_cleanse(&k0_, sizeof(k0_));
    OPENSSL_cleanse(&k1_, sizeof(k1_));
  }
  size_t NonceSize() const override { return 16; }

  void SealAd(const u8* nonce, std::span<const u8> ad, std::span<const std::byte> plain, std::byte* out) override {
    State s = Start(nonce, ad);
    const u8* in = U8(plain.data());
    u8* o = U8(out);
    size_t at = 0;
    for (; at + kRate <= plain.size(); at += kRate) {
      for (size_t l = 0; l < kLanes; ++l) {
        s.x[l] ^= LoadBE(in + at + 8 * l);
        StoreBE(s.x[l], o + at + 8 * l);
      }
      s.Permute(kRounds);
    }
    const size_t rest = plain.size() - at;
    // The last block, shorter than the rate, takes the padding bit.
    for (size_t l = 0; l < kLanes; ++l) {
      const size_t from = 8 * l, n = std::min<size_t>(8, rest - from);
      s.x[l] ^= LoadBE(in + at + from, n);
      StoreBE(s.x[l], o + at + from, n);
      if (n < 8) {
        s.x[l] ^= Pad(n);
        break;
      }
    }
    Finish(s, o + plain.size());
  }

  bool OpenAd(const u8* nonce, std::span<const u8> ad, std::span<const std::byte> sealed, std::byte* out) override {
    if (sealed.size() < kTagSize) return false;
    const size_t len = sealed.size() - kTagSize;
    u8 tag[16], want[16];
    std::memcpy(tag, sealed.data() + len, 16);
    State s = Start(nonce, ad);
    const u8* in = U8(sealed.data());
    u8* o = U8(out);
    size_t at = 0;
    for (; at + kRate <= len; at += kRate) {
      for (size_t l = 0; l < kLanes; ++l) {
        const u64 c = LoadBE(in + at + 8 * l);
        StoreBE(s.x[l] ^ c, o + at + 8 * l);
        // The lane takes the ciphertext, which is what it held after the XOR in SealAd.
        s.x[l] = c;
      }
      s.Permute(kRounds);
    }
    const size_t rest = len - at;
    for (size_t l = 0; l < kLanes; ++l) {
      const size_t from = 8 * l;
      if (rest < from) break;
      const size_t n = std::min<size_t>(8, rest - from);
      // The lane's first n bytes become the ciphertext; the rest keeps the
      // state and takes the padding bit.
      const u64 c = LoadBE(in + at + from, n);
      StoreBE(s.x[l] ^ c, o + at + from, n);
      // For n = 3 this keeps the low 40 bits. n = 8 is handled apart because shifting a 64-bit
      // value by 64 is undefined.
      const u64 keep = n == 0 ? ~u64(0) : (n == 8 ? 0 : ~u64(0) >> (8 * n));
      s.x[l] = c | (s.x[l] & keep);
      if (n < 8) {
        s.x[l] ^= Pad(n);
        break;
      }
    }
    Finish(s, want);
    if (CRYPTO_memcmp(tag, want, 16) != 0) {
      // The plaintext was written before the tag was known, so a mismatch wipes it.
      OPENSSL_cleanse(out, len);
      return false;
    }
    return true;
  }

 private:
  State Start(const u8* nonce, std::span<const u8> ad) const {
    State s{{kIV, k0_, k1_, LoadBE(nonce), LoadBE(nonce + 8)}};
    s.Permute(12);
    s.x[3] ^= k0_;
    s.x[4] ^= k1_;
    // Empty data is skipped entirely. Otherwise a padded block always follows, so data that fills
    // its last block exactly adds one holding only the padding bit.
    if (!ad.empty()) {
      size_t at = 0;
      for (; at + kRate <= ad.size(); at += kRate) {
        for (size_t l = 0; l < kLanes; ++l) s.x[l] ^= LoadBE(ad.data() + at + 8 * l);
        s.Permute(kRounds);
      }
      const size_t rest = ad.size() - at;
      for (size_t l = 0; l < kLanes; ++l) {
        const size_t from = 8 * l;
        const size_t n = std::min<size_t>(8, rest - from);
        s.x[l] ^= LoadBE(ad.data() + at + from, n);
        if (n < 8) {
          s.x[l] ^= Pad(n);
          break;
        }
      }
      s.Permute(kRounds);
    }
    // Marks the end of the associated data, even when there was none, so that its bytes cannot be
    // taken for message bytes.
    s.x[4] ^= 1;
    return s;
  }

  void Finish(State& s, u8 tag[16]) const {
    // The key goes into the two lanes right after the rate: 1 and 2 with one rate lane, 2 and 3
    // with two.
    s.x[kLanes] ^= k0_;
    s.x[kLanes + 1] ^= k1_;
    s.Permute(12);
    StoreBE(s.x[3] ^ k0_, tag);
    StoreBE(s.x[4] ^ k1_, tag + 8);
    OPENSSL_cleanse(&s, sizeof(s));
  }

  u64 k0_, k1_;
};

template <class A>
Result<AeadWithAdPtr> Make(std::span<const u8> key) {
  // The constructor reads 16 bytes unchecked, so the length is settled here.
  if (key.size() != 16) return Fail(KeySizeError(16));
  return AeadWithAdPtr(std::make_unique<A>(key));
}

}  // namespace

Result<AeadWithAdPtr> NewAscon128(std::span<const u8> key) { return Make<Ascon<1, 6>>(key); }
Result<AeadWithAdPtr> NewAscon128a(std::span<const u8> key) { return Make<Ascon<2, 8>>(key); }

}  // namespace harlix::transport::shadowsocks::shadowaead
