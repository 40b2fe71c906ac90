// Deoxys-II-256-128 (Jean, Nikolić, Peyrin, Seurin): the nonce-misuse
// resistant mode over the tweakable block cipher Deoxys-BC-384, whose 16
// rounds are bare AES rounds keyed by the sub-tweakeys. The key's half of
// the sub-tweakeys is derived once per key; the tweak's half is a byte
// permutation of the tweak per round.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "Harlix/transport/shadowsocks/shadowaead/aes_round.h"
#include "Harlix/transport/shadowsocks/shadowaead/more_aead.h"

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

using u8 = std::uint8_t;

namespace deoxys {

using aes_round::Blk;
using aes_round::Load;
using aes_round::Store;

constexpr int kRounds = 16;
constexpr size_t kKey = 32, kNonce = 15;
// The four-bit domain prefixes of the tweaks.
constexpr u8 kAdBlock = 0x2, kAdFinal = 0x6, kMsgBlock = 0x0, kMsgFinal = 0x4, kTagPrefix = 0x1;
constexpr u8 kRcon[kRounds + 1] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                   0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};

// The tweakey schedule's byte permutation h.
void H(u8 t[16]) {
  static constexpr u8 kPerm[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};
  u8 o[16];
  for (int k = 0; k < 16; ++k) o[k] = t[kPerm[k]];
  std::memcpy(t, o, 16);
}
void Lfsr2(u8 t[16]) {
  for (int k = 0; k < 16; ++k) t[k] = u8(t[k] << 1 | ((t[k] >> 7) ^ ((t[k] >> 5) & 1)));
}
void Lfsr3(u8 t[16]) {
  for (int k = 0; k < 16; ++k) t[k] = u8(t[k] >> 1 | (((t[k] & 1) ^ ((t[k] >> 6) & 1)) << 7));
}

class Cipher {
 public:
  explicit Cipher(std::span<const u8> key) {
    u8 tk2[16], tk3[16], k[16];
    std::memcpy(tk2, key.data() + 16, 16);
    std::memcpy(tk3, key.data(), 16);
    for (int r = 0; r <= kRounds; ++r) {
      if (r > 0) {
        Lfsr2(tk2);
        H(tk2);
        Lfsr3(tk3);
        H(tk3);
      }
      for (int b = 0; b < 16; ++b) k[b] = tk2[b] ^ tk3[b];
      k[0] ^= 1;
      k[1] ^= 2;
      k[2] ^= 4;
      k[3] ^= 8;
      for (int b = 4; b < 8; ++b) k[b] ^= kRcon[r];
      keys_[r] = Load(k);
    }
    OPENSSL_cleanse(tk2, 16);
    OPENSSL_cleanse(tk3, 16);
    OPENSSL_cleanse(k, 16);
  }
  ~Cipher() { OPENSSL_cleanse(keys_, sizeof(keys_)); }

  // Deoxys-BC-384 of one block under `tweak`.
  Blk Encrypt(const u8 tweak[16], const Blk& in) const {
    u8 tk1[16];
    std::memcpy(tk1, tweak, 16);
    Blk s = in ^ keys_[0] ^ Load(tk1);
    for (int r = 1; r <= kRounds; ++r) {
      H(tk1);
      s = aes_round::Round(s, keys_[r] ^ Load(tk1));
    }
    return s;
  }

 private:
  Blk keys_[kRounds + 1];
};

void TagTweak(u8 prefix, std::uint32_t block, u8 t[16]) {
  std::memset(t, 0, 16);
  t[0] = u8(prefix << 4);
  t[12] = u8(block >> 24);
  t[13] = u8(block >> 16);
  t[14] = u8(block >> 8);
  t[15] = u8(block);
}

// The tag: every full block of associated data and message under its
// numbered tweak, a padded last block under the final prefix, then the sum
// enciphered under the nonce.
Blk Tag(const Cipher& c, const u8* nonce, std::span<const u8> ad, std::span<const u8> msg) {
  Blk auth{};
  u8 tweak[16];
  const auto absorb = [&](std::span<const u8> str, u8 block_prefix, u8 final_prefix) {
    std::uint32_t n = 0;
    size_t at = 0;
    for (; str.size() - at >= 16; at += 16, ++n) {
      TagTweak(block_prefix, n, tweak);
      auth ^= c.Encrypt(tweak, Load(str.data() + at));
    }
    if (at < str.size()) {
      u8 last[16] = {};
      std::copy(str.begin() + long(at), str.end(), last);
      last[str.size() - at] = 0x80;
      TagTweak(final_prefix, n, tweak);
      auth ^= c.Encrypt(tweak, Load(last));
    }
  };
  absorb(ad, kAdBlock, kAdFinal);
  absorb(msg, kMsgBlock, kMsgFinal);
  tweak[0] = u8(kTagPrefix << 4);
  std::memcpy(tweak + 1, nonce, kNonce);
  u8 a[16];
  Store(auth, a);
  return c.Encrypt(tweak, Load(a));
}

// XORs `in` with the keystream of block j: the nonce (behind a zero byte)
// enciphered under the tag with its top bit set, the block number added into
// its last four bytes.
void Xor(const Cipher& c, const Blk& tag, const u8* nonce, std::span<const u8> in, u8* out) {
  u8 base[16], block[16] = {}, ks[16];
  Store(tag, base);
  base[0] |= 0x80;
  std::memcpy(block + 1, nonce, kNonce);
  const Blk nb = Load(block);
  std::uint32_t j = 0;
  for (size_t at = 0; at < in.size(); at += 16, ++j) {
    u8 tweak[16];
    std::memcpy(tweak, base, 16);
    tweak[12] ^= u8(j >> 24);
    tweak[13] ^= u8(j >> 16);
    tweak[14] ^= u8(j >> 8);
    tweak[15] ^= u8(j);
    Store(c.Encrypt(tweak, nb), ks);
    const size_t n = std::min<size_t>(16, in.size() - at);
    for (size_t k = 0; k < n; ++k) out[at + k] = in[at + k] ^ ks[k];
  }
}

}  // namespace deoxys

class DeoxysII final : public AeadWithAd {
 public:
  explicit DeoxysII(std::span<const u8> key) : c_(key) {}
  size_t NonceSize() const override { return deoxys::kNonce; }

  void SealAd(const u8* nonce, std::span<const u8> ad, std::span<const std::byte> plain, std::byte* out) override {
    const std::span<const u8> msg(reinterpret_cast<const u8*>(plain.data()), plain.size());
    const auto tag = deoxys::Tag(c_, nonce, ad, msg);
    u8* o = reinterpret_cast<u8*>(out);
    deoxys::Xor(c_, tag, nonce, msg, o);
    deoxys::Store(tag, o + plain.size());
  }

  bool OpenAd(const u8* nonce, std::span<const u8> ad, std::span<const std::byte> sealed, std::byte* out) override {
    if (sealed.size() < kTagSize) return false;
    const size_t len = sealed.size() - kTagSize;
    const u8* in = reinterpret_cast<const u8*>(sealed.data());
    u8 tag[kTagSize], want[kTagSize];
    std::memcpy(tag, in + len, kTagSize);
    u8* o = reinterpret_cast<u8*>(out);
    deoxys::Xor(c_, deoxys::Load(tag), nonce, {in, len}, o);
    deoxys::Store(deoxys::Tag(c_, nonce, ad, {o, len}), want);
    if (CRYPTO_memcmp(tag, want, kTagSize) != 0) {
      OPENSSL_cleanse(o, len);
      return false;
    }
    return true;
  }

 private:
  deoxys::Cipher c_;
};

}  // namespace

Result<AeadWithAdPtr> NewDeoxysII256(std::span<const u8> key) {
  if (key.size() != deoxys::kKey) return Fail(KeySizeError(deoxys::kKey));
  return AeadWithAdPtr(std::make_unique<DeoxysII>(key));
}

}  // namespace harlix::transport::shadowsocks::shadowaead
